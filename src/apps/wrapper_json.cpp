#include "apps/wrapper_json.h"

#include <nlohmann/json.hpp>

namespace zel::apps {
namespace {

using Json = nlohmann::json;

// Follows the parser's events and keeps only the top-level members that count,
// so that no tree is built: a value nested a million deep costs neither stack
// (copying or destroying a deep tree recurses) nor memory.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> result() const {
    if (failed_ || bad_) return std::nullopt;
    if (top_ == Top::Null) return std::string();
    if (top_ != Top::Object) return std::nullopt;
    return content_;
  }

  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool binary(binary_t&) override { return scalar(Kind::Other); }
  bool string(string_t& s) override {
    if (depth_ == 1 && isContent_) content_ = std::move(s);
    return scalar(Kind::String);
  }
  bool start_object(std::size_t) override { return open(Top::Object); }
  bool start_array(std::size_t) override { return open(Top::Other); }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      isContent_ = k.size() == 7;
      for (std::size_t i = 0; isContent_ && i < k.size(); ++i)
        isContent_ = (k[i] | 0x20) == "content"[i];
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
    failed_ = true;
    return false;
  }

 private:
  enum class Kind { Null, String, Other };
  enum class Top { None, Null, Object, Other };

  bool scalar(Kind k) {
    if (depth_ == 0) {
      top_ = k == Kind::Null ? Top::Null : Top::Other;
    } else if (depth_ == 1 && isContent_ && k == Kind::Other) {
      bad_ = true;  // content that is neither a string nor null
    }
    return true;
  }
  bool open(Top kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1 && isContent_) bad_ = true;
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Top top_ = Top::None;
  bool isContent_ = false;  // the current top-level member is "content"
  bool bad_ = false, failed_ = false;
  std::string content_;
};

}  // namespace

std::optional<std::string> readWrapperJSON(std::string_view body) {
  RecordReader reader;
  // Not strict: the first value is read and what follows it is not.
  Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json, false);
  return reader.result();
}

}  // namespace zel::apps
