/*
 * Checks the status record's bytes and the rules the reader applies. One test pins the exact
 * output, one round-trips every status word, and a table feeds the decoder inputs it must accept
 * or reject. Every accepted input must carry kAt's time.
 */
#include "product/service_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 2026-03-01T08:15:42Z
const base::SysTime kAt{std::chrono::seconds(1772352942)};

TEST(ServiceStatusRecord, EncodesTheExactBytes) {
  // A fraction of a second is cut, not rounded.
  EXPECT_EQ(*product::EncodeServiceStatus(product::kStatusServing, kAt + std::chrono::milliseconds(999)),
            R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z"})");
}

TEST(ServiceStatusRecord, EveryWordComesBackAsWritten) {
  // All nine status words from service_status.h are listed, so each one must survive encode then
  // decode.
  for (const char* word :
       {product::kStatusCompletionUnknown, product::kStatusWaitingForPlan, product::kStatusPreparingReplacement,
        product::kStatusPreparationFailed, product::kStatusWaitingForMemory, product::kStatusPreparingRuntime,
        product::kStatusServing, product::kStatusRuntimeUnavailable, product::kStatusStopped}) {
    auto bytes = product::EncodeServiceStatus(word, kAt);
    ASSERT_TRUE(bytes.ok()) << word;
    auto back = product::DecodeServiceStatus(*bytes);
    ASSERT_TRUE(back.ok()) << *bytes;
    EXPECT_EQ(back->Status, word);
    // Timestamp::Of(kAt) is whole seconds, matching what the decoder returns.
    EXPECT_EQ(back->UpdatedAt, base::Timestamp::Of(kAt)) << *bytes;
  }
}

TEST(ServiceStatusRecord, DecodesRecordsAsTheSetupAppTakesThem) {
  // pad is 2048 minus the length of the record with an empty "x" value. Putting pad into that
  // value makes exactly 2048 bytes, which is accepted; one more 'p' makes 2049, over
  // kServiceStatusLimit.
  const std::string pad(2048 - std::string(R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z","x":""})").size(),
                        'p');
  struct Case {
    const char* name;
    std::string data;
    // A non-null status is the word the decoder must return; a null one means the decode must
    // fail.
    const char* status;  // nullptr: no record
  } cases[] = {
      {"written by the agent", R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z"})", "serving"},
      {"keys in any order, white space", "{ \"updated_at\": \"2026-03-01T08:15:42Z\",\n \"status\": \"stopped\" }\n",
       "stopped"},
      {"further string members", R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z","note":"n"})", "serving"},
      {"a word it does not know", R"({"status":"napping","updated_at":"2026-03-01T08:15:42Z"})", "napping"},
      {"at the size limit", R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z","x":")" + pad + "\"}",
       "serving"},
      {"one byte over the limit", R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z","x":")" + pad + "p\"}",
       nullptr},
      {"empty", "", nullptr},
      {"cut short", R"({"status":"serving","updated_at":"2026-03-01T08:1)", nullptr},
      {"trailing bytes", R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z"}x)", nullptr},
      {"not an object", R"(["serving","2026-03-01T08:15:42Z"])", nullptr},
      {"no status", R"({"updated_at":"2026-03-01T08:15:42Z"})", nullptr},
      {"no time", R"({"status":"serving"})", nullptr},
      {"a status that is no string", R"({"status":1,"updated_at":"2026-03-01T08:15:42Z"})", nullptr},
      {"another member that is no string", R"({"status":"serving","updated_at":"2026-03-01T08:15:42Z","n":1})",
       nullptr},
      {"a fraction of a second", R"({"status":"serving","updated_at":"2026-03-01T08:15:42.5Z"})", nullptr},
      {"not a time", R"({"status":"serving","updated_at":"yesterday"})", nullptr},
  };
  // Accepted cases include an unknown word, because the decoder checks only that "status" is a
  // string.
  for (const auto& c : cases) {
    auto got = product::DecodeServiceStatus(c.data);
    if (c.status == nullptr) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      // ASSERT stops the test at the first accepted case that fails, printing that case's error
      // text.
      ASSERT_TRUE(got.ok()) << c.name << ": " << base::Text(got.error());
      EXPECT_EQ(got->Status, c.status) << c.name;
      EXPECT_EQ(got->UpdatedAt, base::Timestamp::Of(kAt)) << c.name;
    }
  }
}

}  // namespace
