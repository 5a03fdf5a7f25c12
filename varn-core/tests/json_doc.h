// JSON documents in tests, read and written with jsoncpp itself: fixtures
// are changed as JSON, and the engine's text is compared with the library's.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "varn/manifest.h"

namespace testjson {

inline Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string report;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &report))
      << report << ": " << text.substr(0, 200);
  return value;
}

// The form manifests and descriptors are written in: two-blank indentation.
inline std::string write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value);
}

// A manifest changed as JSON, read back by the engine's own reader.
inline varn::Manifest manifest(const Json::Value& doc) {
  varn::Manifest m;
  std::string err;
  EXPECT_TRUE(varn::parseManifest(write(doc), m, &err)) << err;
  return m;
}

}  // namespace testjson
