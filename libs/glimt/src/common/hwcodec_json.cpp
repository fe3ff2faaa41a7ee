/*
 * Turns configuration text into a HwCodecConfig and writes one back as compact JSON, indented JSON
 * or debug text. Reading is event driven: parse_hwcodec_config feeds bytes through
 * CountingIterator to the JSON parser, which calls ConfigReader for values, keys and brackets. The
 * reader keeps a stack of frames, asks slot() what the next value must be, then stores it or
 * records an error and returns false to stop the parse. The configuration and its codec entries
 * may be objects or positional arrays. Reading and writing share the two name tables, so names and
 * enum values convert through the same index.
 */
#include "libs/glimt/src/common/hwcodec_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "libs/platform/utf8.hpp"

namespace glimt::common::hwcodec {

namespace {

using nlohmann::ordered_json;

// A name's index is cast to and from CodecFormat, so the order here must match the enum's values:
// "H265" is 1.
constexpr std::array<std::string_view, 5> FORMAT_NAMES = {"H264", "H265", "VP8", "VP9", "AV1"};
// The same rule ties this order to HwDeviceType: "AV_HWDEVICE_TYPE_CUDA" is 2. A new name needs
// the place its enum value gives it.
constexpr std::array<std::string_view, 12> DEVICE_NAMES = {
    "AV_HWDEVICE_TYPE_NONE",  "AV_HWDEVICE_TYPE_VDPAU",  "AV_HWDEVICE_TYPE_CUDA",         "AV_HWDEVICE_TYPE_VAAPI",
    "AV_HWDEVICE_TYPE_DXVA2", "AV_HWDEVICE_TYPE_QSV",    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",
    "AV_HWDEVICE_TYPE_DRM",   "AV_HWDEVICE_TYPE_OPENCL", "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN"};

// The match is exact and case-sensitive, so "h264" finds nothing.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// A piece of outside text short enough for an error message.
constexpr std::size_t PIECE_MAX = 32;
// Cuts between characters, so valid UTF-8 stays valid. Forty ASCII bytes keep the first 32, while
// a run of three-byte characters keeps ten of them, 30 bytes, because an eleventh would reach 33.
// The dots come on top of the limit.
std::string short_piece(std::string_view text) {
  if (text.size() <= PIECE_MAX) return std::string(text);
  std::size_t cut = 0;
  while (cut < text.size()) {
    std::size_t step = sys::utf8_step(text, cut).length;
    if (cut + step > PIECE_MAX) break;
    cut += step;
  }
  return std::string(text.substr(0, cut)) + "...";
}

// Hands the parser one byte at a time and counts them, so that an error found
// in a callback can say how far the text had been read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // The counter lives outside the iterator, so copies made by the parser go on counting in the
    // same place.
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared, which is what lets the parser recognise the end iterator.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

// What the next value must be.
enum class Slot : std::uint8_t {
  Config,
  Signature,
  EncodeList,
  DecodeList,
  Codec,
  Name,
  Format,
  Priority,
  Device,
  // The null in the object form of a variant, as in {"H264": null}.
  Unit,
  // The value of an unknown key, or anything nested inside one: it must be well-formed JSON but is
  // not stored.
  Skip
};

// These texts complete the "found ..., expected ..." message built by wrong_type.
std::string_view expected_text(Slot slot) {
  switch (slot) {
    case Slot::Config: return "a configuration object or array";
    case Slot::Signature: return "a non-negative integer (signature)";
    case Slot::EncodeList:
    case Slot::DecodeList: return "an array of codec entries";
    case Slot::Codec: return "a codec entry object or array";
    case Slot::Name: return "a string (name)";
    case Slot::Format: return "a codec format name";
    case Slot::Priority: return "a 32-bit integer (priority)";
    case Slot::Device: return "a hardware device type name";
    case Slot::Unit: return "null";
    case Slot::Skip: return "any value";
  }
  return "";
}

// The two arrays run in parallel. The index is also the position in the array form of an entry and
// the bit in Frame::seen, so "priority" is the third value and bit 4, and a complete object has
// seen == 15.
constexpr std::array<std::string_view, 4> CODEC_KEYS = {"name", "format", "priority", "hwdevice"};
constexpr std::array<Slot, 4> CODEC_SLOTS = {Slot::Name, Slot::Format, Slot::Priority, Slot::Device};

// The typed reading on top of the parser's events. Nesting lives in `frames_`
// (on the heap), so deep unknown values cannot exhaust the stack.
class ConfigReader {
 public:
  using json = nlohmann::json;

  explicit ConfigReader(const std::size_t* consumed) : consumed_(consumed) {}

  // The value callbacks share one pattern: ask slot(), stop if that call failed, store or reject
  // the value, then report it through value_done(). Returning false makes the parser stop.
  bool null() {
    Slot s = slot();
    if (failed()) return false;
    if (s == Slot::Skip || s == Slot::Unit) return value_done();
    return wrong_type("null", s);
  }
  bool boolean(bool) {
    Slot s = slot();
    if (failed()) return false;
    if (s == Slot::Skip) return value_done();
    return wrong_type("a boolean", s);
  }
  bool number_integer(json::number_integer_t value) {
    Slot s = slot();
    if (failed()) return false;
    switch (s) {
      case Slot::Skip: return value_done();
      case Slot::Signature:
        if (value < 0) return fail(fmt::format("signature {} is negative", value));
        config_.signature = static_cast<std::uint64_t>(value);
        return value_done();
      case Slot::Priority:
        // For JSON text the parser sends only numbers written with a minus sign to this callback,
        // so the lower bound is the only one to test.
        if (value < std::numeric_limits<std::int32_t>::min()) {
          return fail(fmt::format("priority {} is out of range", value));
        }
        codec_.priority = static_cast<std::int32_t>(value);
        return value_done();
      default: return wrong_type("an integer", s);
    }
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Slot s = slot();
    if (failed()) return false;
    switch (s) {
      case Slot::Skip: return value_done();
      case Slot::Signature: config_.signature = value; return value_done();
      case Slot::Priority:
        // 2147483647 is accepted and 2147483648 is refused. Casting without this test would change
        // the value silently.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          return fail(fmt::format("priority {} is out of range", value));
        }
        codec_.priority = static_cast<std::int32_t>(value);
        return value_done();
      default: return wrong_type("an integer", s);
    }
  }
  // Integers too large for 64 bits also arrive here, such as 18446744073709551616, as does 1.0.
  // Both are refused wherever an integer is wanted.
  bool number_float(json::number_float_t, const json::string_t&) {
    Slot s = slot();
    if (failed()) return false;
    if (s == Slot::Skip) return value_done();
    return wrong_type("a number that is not an integer in range", s);
  }
  bool string(json::string_t& value) {
    Slot s = slot();
    if (failed()) return false;
    switch (s) {
      case Slot::Skip: return value_done();
      // The parser hands over its string by mutable reference and allows it to be moved from,
      // which saves a copy.
      case Slot::Name: codec_.name = std::move(value); return value_done();
      case Slot::Format:
      case Slot::Device: return set_variant(s, value) && value_done();
      default: return wrong_type("a string", s);
    }
  }
  // The parser's interface demands this callback, though JSON text has no binary values to trigger
  // it.
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    Slot s = slot();
    if (failed()) return false;
    switch (s) {
      case Slot::Config: push(Frame::TopObject); return true;
      case Slot::Codec:
        // Starts from a clean entry, so no field of an earlier one can show through.
        codec_ = CodecInfo{};
        push(Frame::CodecObject);
        return true;
      case Slot::Format:
      case Slot::Device:
        // A variant may be a bare string or an object with one key. The frame remembers whether
        // that key must name a format or a device.
        push(Frame::VariantObject);
        frames_.back().variant = s;
        return true;
      case Slot::Skip: push(Frame::SkipObject); return true;
      default: return wrong_type("an object", s);
    }
  }
  bool start_array(std::size_t) {
    Slot s = slot();
    if (failed()) return false;
    switch (s) {
      case Slot::Config: push(Frame::TopArray); return true;
      case Slot::EncodeList:
        push(Frame::List);
        // Points into the member config_, so it stays valid when frames_ grows and moves its
        // elements.
        frames_.back().list = &config_.ram_encode;
        return true;
      case Slot::DecodeList:
        push(Frame::List);
        frames_.back().list = &config_.ram_decode;
        return true;
      case Slot::Codec:
        codec_ = CodecInfo{};
        push(Frame::CodecArray);
        return true;
      case Slot::Skip: push(Frame::SkipArray); return true;
      default: return wrong_type("an array", s);
    }
  }

  bool key(json::string_t& key) {
    Frame& frame = frames_.back();
    // Duplicates are refused at every depth, including inside values that are otherwise skipped.
    if (!frame.keys.insert(key).second) return fail(fmt::format("duplicate key \"{}\"", short_piece(key)));
    ++frame.count;
    switch (frame.kind) {
      case Frame::TopObject:
        if (key == "signature") {
          frame.pending = Slot::Signature;
        } else if (key == "ram_encode") {
          frame.pending = Slot::EncodeList;
        } else if (key == "ram_decode") {
          frame.pending = Slot::DecodeList;
        } else {
          frame.pending = Slot::Skip;
        }
        return true;
      case Frame::CodecObject:
        // An unknown key keeps this default, so extra fields in an entry are ignored rather than
        // refused.
        frame.pending = Slot::Skip;
        for (std::size_t i = 0; i < CODEC_KEYS.size(); ++i) {
          if (key == CODEC_KEYS[i]) {
            frame.seen |= 1U << i;
            frame.pending = CODEC_SLOTS[i];
          }
        }
        return true;
      case Frame::VariantObject:
        // The second key is refused as soon as it is read: {"H264": null, "VP8": null} fails at
        // "VP8".
        if (frame.count > 1) return fail("a variant object holds exactly one key");
        frame.pending = Slot::Unit;
        // The key itself carries the variant's name, and the value after it adds nothing, so it
        // must be null.
        return set_variant(frame.variant, key);
      default: frame.pending = Slot::Skip; return true;
    }
  }

  bool end_object() {
    Frame& frame = frames_.back();
    if (frame.kind == Frame::CodecObject) {
      // All four keys are required, and the first one missing is named. With just "name" and
      // "priority", seen is 5 and the message names "format". The outer object has no such test,
      // so a key absent there leaves its field at the default.
      for (std::size_t i = 0; i < CODEC_KEYS.size(); ++i) {
        if ((frame.seen & (1U << i)) == 0) {
          return fail(fmt::format("a codec entry lacks the key \"{}\"", CODEC_KEYS[i]));
        }
      }
      return end_codec();
    }
    if (frame.kind == Frame::VariantObject && frame.count == 0) return fail("an empty object names no variant");
    // The frame goes first, so that value_done() counts the finished object in its parent. `frame`
    // is dangling from here on.
    frames_.pop_back();
    return value_done();
  }
  bool end_array() {
    Frame& frame = frames_.back();
    if (frame.kind == Frame::CodecArray) {
      // Too many values already fail in slot(), so this catches entries that are too short.
      if (frame.count != CODEC_KEYS.size()) {
        return fail(fmt::format("a codec entry array holds 4 values, not {}", frame.count));
      }
      return end_codec();
    }
    frames_.pop_back();
    return value_done();
  }

  // Called by the parser itself for malformed text or a number out of range. A false return from
  // another callback does not lead here, so an error found by the reader is not overwritten.
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& e) {
    std::string message = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto close = message.find("] "); message.starts_with("[json.exception.") && close != std::string::npos) {
      message.erase(0, close + 2);
    }
    // The token the parser quotes may be a long part of the text.
    if (last_token.size() > PIECE_MAX) {
      // The search includes the quotes and the replacement skips the opening one, so the shortened
      // piece stays quoted in the message.
      if (auto at = message.find("'" + last_token + "'"); at != std::string::npos) {
        message.replace(at + 1, last_token.size(), short_piece(last_token));
      }
    }
    error_ = HwCodecParseError{position, std::move(message)};
    return false;
  }

  bool failed() const { return error_.has_value(); }
  std::optional<HwCodecParseError>& error() { return error_; }
  HwCodecConfig& config() { return config_; }

 private:
  struct Frame {
    enum Kind : std::uint8_t {
      TopObject,
      TopArray,
      List,
      CodecObject,
      CodecArray,
      VariantObject,
      SkipObject,
      SkipArray
    };
    Kind kind;
    std::size_t count = 0;  // values of an array, keys of an object
    // Set by key() for the value that follows it. Array frames do not use it, as slot() works from
    // their count or kind.
    Slot pending = Slot::Skip;
    unsigned seen = 0;                       // codec keys met, one bit each
    Slot variant = Slot::Skip;               // VariantObject: Format or Device
    std::vector<CodecInfo>* list = nullptr;  // List
    std::unordered_set<std::string> keys;    // objects
  };

  void push(Frame::Kind kind) { frames_.push_back(Frame{kind}); }

  // The slot of the value that starts now.
  Slot slot() {
    // No open frame means this is the outermost value.
    if (frames_.empty()) return Slot::Config;
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::TopArray: {
        constexpr std::array<Slot, 3> order = {Slot::Signature, Slot::EncodeList, Slot::DecodeList};
        // Fewer than three values are accepted: [5] sets the signature and leaves both lists at
        // their defaults.
        if (frame.count < order.size()) return order[frame.count];
        // Callers must test failed() before using the result, because the Skip returned next would
        // otherwise let the surplus value through.
        fail("the array form of a configuration holds at most 3 values");
        return Slot::Skip;
      }
      case Frame::List: return Slot::Codec;
      case Frame::CodecArray:
        if (frame.count < CODEC_SLOTS.size()) return CODEC_SLOTS[frame.count];
        fail("a codec entry array holds 4 values, not more");
        return Slot::Skip;
      case Frame::SkipArray: return Slot::Skip;
      default: return frame.pending;
    }
  }

  // Counts values in arrays only, since key() has already counted those of objects. After the
  // first value of a top-level array the count is 1, so slot() then asks for the encode list.
  bool value_done() {
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      if (parent.kind == Frame::TopArray || parent.kind == Frame::List || parent.kind == Frame::CodecArray ||
          parent.kind == Frame::SkipArray) {
        ++parent.count;
      }
    }
    return true;
  }

  bool end_codec() {
    frames_.pop_back();
    // Codec slots are handed out only inside a List frame, so after the pop the top frame is that
    // list and its pointer is set.
    frames_.back().list->push_back(std::move(codec_));
    codec_ = CodecInfo{};
    return value_done();
  }

  bool set_variant(Slot which, std::string_view name) {
    if (which == Slot::Format) {
      if (auto i = index_of(FORMAT_NAMES, name)) {
        codec_.format = static_cast<CodecFormat>(*i);
        return true;
      }
      return fail(fmt::format("unknown codec format \"{}\"", short_piece(name)));
    }
    if (auto i = index_of(DEVICE_NAMES, name)) {
      codec_.hwdevice = static_cast<HwDeviceType>(*i);
      return true;
    }
    return fail(fmt::format("unknown hardware device type \"{}\"", short_piece(name)));
  }

  bool wrong_type(std::string_view found, Slot wanted) {
    return fail(fmt::format("found {}, expected {}", found, expected_text(wanted)));
  }

  bool fail(std::string message) {
    // The first error wins. Its position is how far the parser has read, which can lie just past
    // the offending value.
    if (!error_) error_ = HwCodecParseError{*consumed_, std::move(message)};
    return false;
  }

  const std::size_t* consumed_;
  std::vector<Frame> frames_;
  HwCodecConfig config_;
  // One entry under construction is enough, because codec entries do not nest.
  CodecInfo codec_;
  std::optional<HwCodecParseError> error_;
};

// ordered_json keeps the insertion order, where plain json would sort the keys. mc_name is not
// written, and the reader would skip it as an unknown key.
ordered_json codec_list_json(const std::vector<CodecInfo>& list) {
  ordered_json out = ordered_json::array();
  for (const CodecInfo& codec : list) {
    ordered_json entry = ordered_json::object();
    entry["name"] = codec.name;
    entry["format"] = codec_format_name(codec.format);
    entry["priority"] = codec.priority;
    entry["hwdevice"] = hw_device_type_name(codec.hwdevice);
    out.push_back(std::move(entry));
  }
  return out;
}

// The writer refuses text that is not UTF-8 by throwing.
template <class F>
sys::Result<std::string> dump_checked(F&& dump) {
  try {
    return std::forward<F>(dump)();
  } catch (const nlohmann::json::exception&) {
    // The message can blame a codec name because the other strings in these documents are fixed
    // keys or table names.
    return sys::fail(sys::ErrorKind::InvalidData, "a codec name is not valid UTF-8");
  }
}

// Invalid UTF-8 is replaced first, so debug output cannot fail over a bad name as the JSON writers
// can. Only quotes and backslashes are escaped.
std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : sys::utf8_lossy(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string_view codec_format_name(CodecFormat format) {
  auto i = static_cast<std::size_t>(format);
  // A value outside the table gives "?", which the reader would not accept as a name.
  return i < FORMAT_NAMES.size() ? FORMAT_NAMES[i] : std::string_view("?");
}

std::string_view hw_device_type_name(HwDeviceType type) {
  auto i = static_cast<std::size_t>(type);
  return i < DEVICE_NAMES.size() ? DEVICE_NAMES[i] : std::string_view("?");
}

std::optional<CodecFormat> codec_format_from_name(std::string_view name) {
  if (auto i = index_of(FORMAT_NAMES, name)) return static_cast<CodecFormat>(*i);
  return std::nullopt;
}

std::optional<HwDeviceType> hw_device_type_from_name(std::string_view name) {
  if (auto i = index_of(DEVICE_NAMES, name)) return static_cast<HwDeviceType>(*i);
  return std::nullopt;
}

std::expected<HwCodecConfig, HwCodecParseError> parse_hwcodec_config(std::string_view text) {
  // The parser would skip a byte-order mark, which is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(HwCodecParseError{0, "a byte-order mark is not allowed"});
  }
  // The reader and both iterators hold this counter's address, so it must outlive them.
  std::size_t consumed = 0;
  ConfigReader reader(&consumed);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  // The parse is strict: anything but white space after the configuration is an error too.
  if (nlohmann::json::sax_parse(first, last, &reader) && !reader.failed()) return std::move(reader.config());
  if (!reader.failed()) return std::unexpected(HwCodecParseError{consumed, "the text is not a configuration"});
  HwCodecParseError error = std::move(*reader.error());
  // The parser counts the end of the input as one more character read.
  error.position = std::min(error.position, text.size());
  return std::unexpected(std::move(error));
}

sys::Result<void> write_codec_list_json(std::string& out, std::string_view key, const std::vector<CodecInfo>& list) {
  // The array is rendered before `out` is touched, so a bad codec name leaves the caller's text
  // unchanged.
  auto array = dump_checked([&] { return codec_list_json(list).dump(); });
  if (!array) return std::unexpected(std::move(array.error()));
  // The comma is left out right after an opening brace, so the member can come first or follow
  // others.
  if (!out.ends_with('{')) out += ',';
  // Quotes and escapes the key. This call is outside dump_checked, so a key that is not valid
  // UTF-8 would throw out of the function.
  out += ordered_json(key).dump();
  out += ':';
  out += *array;
  return {};
}

// Built by hand around write_codec_list_json, in the key order of the pretty form. Empty lists and
// signature 0 give {"signature":0,"ram_encode":[],"ram_decode":[]}.
sys::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config) {
  std::string out;
  out.reserve(128);
  out += "{\"signature\":";
  out += std::to_string(config.signature);
  QM_TRY(write_codec_list_json(out, "ram_encode", config.ram_encode));
  QM_TRY(write_codec_list_json(out, "ram_decode", config.ram_decode));
  out += '}';
  return out;
}

sys::Result<std::string> hwcodec_config_to_pretty_json(const HwCodecConfig& config) {
  return dump_checked([&] {
    ordered_json doc = ordered_json::object();
    doc["signature"] = config.signature;
    doc["ram_encode"] = codec_list_json(config.ram_encode);
    doc["ram_decode"] = codec_list_json(config.ram_decode);
    // Indents by two spaces. The dump has to run inside the lambda for dump_checked to turn its
    // exception into an error result.
    return doc.dump(2);
  });
}

std::string debug_text(const HwCodecConfig& config) {
  auto list = [](const std::vector<CodecInfo>& codecs) {
    std::string out = "[";
    for (std::size_t i = 0; i < codecs.size(); ++i) {
      const CodecInfo& c = codecs[i];
      if (i != 0) out += ", ";
      // Doubled braces are how fmt writes literal ones. Unlike the JSON forms, this text includes
      // mc_name.
      out += fmt::format("CodecInfo {{ name: {}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                         quoted_debug(c.name), c.mc_name ? "Some(" + quoted_debug(*c.mc_name) + ")" : "None",
                         codec_format_name(c.format), c.priority, hw_device_type_name(c.hwdevice));
    }
    return out + "]";
  };
  return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", config.signature,
                     list(config.ram_encode), list(config.ram_decode));
}

}  // namespace glimt::common::hwcodec
