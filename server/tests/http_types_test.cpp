// The compact JSON of answers: byte for byte what the JSON library's own
// compact writer makes of the same value.
#include "exchange/http_types.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

namespace {

std::string libraryCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

TEST(ServerAnswers, CompactJsonIsTheLibrarysCompactForm) {
  // Bytes 128 to 255 in a row are not valid UTF-8, so malformed input has to match too. Zero is
  // left out here and covered by the nested value.
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
  Json::Value nested(Json::objectValue);
  nested["b"] = Json::Value(Json::arrayValue);
  nested["a"]["z"] = Json::Value(Json::objectValue);
  nested["a"]["y"].append(Json::Value());
  nested["a"]["y"].append(true);
  nested["a"]["y"].append(false);
  nested["a"]["y"].append(-7);
  nested["a-b"] = "x";
  nested[""] = "empty key";
  // The explicit length 4 keeps the zero byte; built from the bare literal, the string would end
  // after its first letter.
  nested[std::string("k\0ey", 4)] = std::string("v\0al", 4);
  nested["Grüße \"quoted\"\n"] = "\xe2\x82\xac \xff\xfe \x7f \x1f \x01 </script>";
  Json::Value records(Json::objectValue);
  records["schema_version"] = 1;
  for (int i = 0; i < 3; ++i) {
    Json::Value item(Json::objectValue);
    item["channel"] = "c" + std::to_string(i);
    item["public"] = i % 2 == 0;
    item["targets"] = Json::Value(Json::arrayValue);
    // The first append turns the still null "channels" member into an array.
    records["channels"].append(item);
  }
  const Json::Value cases[] = {
      Json::Value(),
      Json::Value(true),
      Json::Value(0),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(""),
      Json::Value(everyByte),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
      nested,
      records,
      // Numbers with a fraction take the library's own path.
      Json::Value(0.1),
      Json::Value(1e300),
  };
  for (const Json::Value& value : cases) {
    EXPECT_EQ(server::compactJson(value), libraryCompact(value)) << libraryCompact(value);
  }
  // Assigning a Json::Value copies the whole tree, so records stays as it was. The fraction sits
  // three levels down, among values that have none.
  Json::Value withFraction = records;
  withFraction["channels"][1]["size"] = 2.5;
  EXPECT_EQ(server::compactJson(withFraction), libraryCompact(withFraction));

  const server::Response error = server::jsonError(404, "channel \"x\" not found");
  EXPECT_EQ(error.status, 404);
  EXPECT_EQ(error.body, R"({"error":"channel \"x\" not found"})");
}

}  // namespace
