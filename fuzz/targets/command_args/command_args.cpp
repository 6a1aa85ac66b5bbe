// Coverage-guided fuzz target of every command's arguments as the dispatch
// table reads them: the input's first byte picks a command (its index in the
// command list, modulo the number of commands) and the rest is the call's
// argument object. Every parameter of the row is read in the row's order
// with the row's own reader, as a call from the main window would read it,
// and no body runs; the managed states are left out (they are the
// application's, not the caller's). Each argument that reads is written in
// its JSON form and read back from that form: the second reading must write
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/json.h"
#include "fuzz/support/require.h"
#include "platform/shell/shell.h"
#include "src/lib/command_rows.h"

namespace {

namespace lib = tessaline::lib;
namespace shell = tessaline::shell;
using tessaline::Json;
using tessaline::Result;
using tessaline::fuzz::require;

// An application with no managed state and no channels: a channel
// reference an argument names is refused as an unknown one would be.
class ArgumentsOnly final : public shell::AppCore {
 public:
  void request_exit(int) override {}
  shell::Runtime& runtime() override { std::abort(); }
  shell::Dialogs& dialogs() override { std::abort(); }
  Result<std::shared_ptr<shell::Channel>> channel(std::string_view) override {
    return tessaline::fail("unknown channel");
  }
};

// A managed state's parameter: its reader answers a reference to it.
template <class T>
constexpr bool is_managed = false;
template <class S>
constexpr bool is_managed<std::reference_wrapper<S>> = true;

// One argument read from the call, then from its own written form.
template <class Param>
bool read_argument(const Param& param, std::string_view command,
                   const shell::InvokePayload& payload, const shell::AppHandle& app) {
  const lib::ArgSource source{command, param.info.key, payload, app};
  auto value = Param::read(source);
  if (!value) {
    require(!value.error().message.empty(), "an argument refusal says why");
    return false;
  }
  auto written = param.info.read_written(source);
  require(written.has_value(), "an argument that reads is written");
  if (written->is_null()) return true;  // a handle or a secret has no written form
  Json again = Json::object();
  again[std::string(param.info.key)] = *written;
  const std::string again_text = again.dump();
  const shell::InvokePayload again_payload{std::string_view(again_text)};
  const lib::ArgSource again_source{command, param.info.key, again_payload, app};
  auto rewritten = param.info.read_written(again_source);
  require(rewritten.has_value(), "a written argument reads back");
  require(rewritten->dump() == written->dump(), "a written argument reads back equal");
  return true;
}

// One parameter of a row; whether the next one is read.
template <class Param>
bool read_param(const Param& param, std::string_view command, const shell::InvokePayload& payload,
                const shell::AppHandle& app) {
  // Not even instantiated: the states and their code are the application's.
  if constexpr (is_managed<typename Param::Value>) {
    return true;
  } else {
    return read_argument(param, command, payload, app);
  }
}

template <class Row>
void read_row(const Row& row, const shell::InvokePayload& payload, const shell::AppHandle& app) {
  std::apply([&](const auto&... param) { (read_param(param, row.name, payload, app) && ...); },
             row.params);
}

void read_command(std::size_t pick, std::string_view arguments) {
  const shell::AppHandle app(std::make_shared<ArgumentsOnly>());
  const shell::InvokePayload payload{arguments};
  constexpr std::size_t count = std::tuple_size_v<decltype(lib::command_rows::all)>;
  std::apply(
      [&](const auto&... row) {
        std::size_t index = 0;
        ((index++ == pick % count ? read_row(row, payload, app) : void()), ...);
      },
      lib::command_rows::all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tessaline::fuzz::split_input(data, size);
  if (!input) return 0;
  read_command(input->selector, input->text);
  return 0;
}
