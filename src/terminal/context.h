// The terminal context compiler's saved-context recheck: the walk over the
// items of a compiled context that asks the item source recheck about each
// one and turns its answers into the availability list.
//
// The item source recheck is the compiler's reopening of one item against
// the current stores; it is passed in as a callable that has captured the
// store handles, the binding and the options, so every item is rechecked
// with the same ones.
//
// Stateless; runs on the caller's thread (a background worker, since the
// recheck reads the stores).
#pragma once

#include <concepts>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace tessaline::terminal::context {

// The recheck found no item for the source (it is unavailable).
struct NoItem {
  friend bool operator==(NoItem, NoItem) = default;
};

// What the item source recheck answers for one item: the item as it reads
// now, no item, or a direct yes or no.
template <class Item>
using ItemRecheck = std::variant<Item, NoItem, bool>;

// One flag per item, in item order: a refreshed item is true (the item
// itself is dropped), no item false, a direct answer as given. The first
// failure of the recheck ends the walk and is returned unchanged; items
// after it are not rechecked.
template <class Item, class Recheck>
requires std::invocable<Recheck&, const Item&> Result<std::vector<bool>> recheck_each_item_source(
    std::span<const Item> items, Recheck&& recheck) {
  std::vector<bool> available;
  available.reserve(items.size());
  for (const Item& item : items) {
    Result<ItemRecheck<Item>> answer = recheck(item);
    if (!answer) return fail(std::move(answer.error()));
    if (const bool* direct = std::get_if<bool>(&*answer)) {
      available.push_back(*direct);
    } else {
      available.push_back(std::holds_alternative<Item>(*answer));
    }
  }
  return available;
}

}  // namespace tessaline::terminal::context
