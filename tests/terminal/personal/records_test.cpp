// The personal assistant's answer and model entries as the front end gets
// them.
#include "src/terminal/personal/records.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaline::personal_ai {
namespace {
namespace records_test {

TEST(AssistantRecords, ResponseAndModelList) {
  const struct {
    records::Provider provider;
    const char* name;
  } providers[] = {
      {records::Provider::openai, "openai"},     {records::Provider::anthropic, "anthropic"},
      {records::Provider::xai, "xai"},           {records::Provider::ollama, "ollama"},
      {records::Provider::lmstudio, "lmstudio"}, {records::Provider::codex, "codex"},
      {records::Provider::grok, "grok"}};
  // Runs the same response through seven providers, so a wrong or swapped provider name shows up.
  // The real newline in the text comes out as the two characters \n, while é stays as UTF-8 and is
  // not escaped.
  for (const auto& p : providers) {
    EXPECT_EQ(
        serialize_assistant_response_to_value(AssistantResponse{p.provider, "m-1", "é\n", 1234})
            .dump(),
        std::string(R"({"provider":")") + p.name +
            R"(","model":"m-1","text":"é\n","latency_ms":1234})");
  }
  const std::vector<Model> models = {{"b"}, {"a"}};
  // The input is out of alphabetical order on purpose: the list keeps the given order and is not
  // sorted.
  EXPECT_EQ(serialize_models_to_value(models).dump(), R"([{"id":"b"},{"id":"a"}])");
  // No models give an empty array, not null.
  EXPECT_EQ(serialize_models_to_value({}).dump(), "[]");
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::personal_ai
