#include <type_traits>

#include "src/ipc/data.hpp"
#include "src/ipc/data_names.hpp"
#include "src/ipc/data_write.hpp"
#include "src/ipc/json_writer.hpp"

#include <sodium.h>

namespace libquillmar::ipc {

namespace cfg = zeb_common::config;

ConfigPair::~ConfigPair() {
  auto& secret = config.key_pair.first;
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

std::string_view data_variant_name(std::size_t index) {
  return index < kDataVariantNames.size() ? kDataVariantNames[index] : std::string_view("?");
}

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

template <class T>
constexpr bool is_unit_v = std::is_empty_v<T>;

class DataWriter {
 public:
  DataWriter(bool secret, const WriteStyle* style, std::size_t initial = 128) : w_(secret, initial), style_(style) {}
  std::string take() { return w_.take(); }

  // One union value in the envelope form.
  template <class F>
  void envelope(std::string_view name, bool unit, F&& content) {
    EnvelopeStyle s = EnvelopeStyle::TagFirst;
    if (style_ && level_ < style_->levels.size()) s = style_->levels[level_];
    ++level_;
    switch (s) {
      case EnvelopeStyle::TagFirst:
        w_.raw('{');
        noise();
        w_.raw(std::string_view("\"t\":"));
        w_.str(name);
        if (!unit) {
          w_.raw(std::string_view(",\"c\":"));
          content();
        }
        w_.raw('}');
        break;
      case EnvelopeStyle::ContentFirst:
        w_.raw('{');
        noise();
        w_.raw(std::string_view("\"c\":"));
        if (unit)
          w_.null();
        else
          content();
        w_.raw(std::string_view(",\"t\":"));
        w_.str(name);
        w_.raw('}');
        break;
      case EnvelopeStyle::Array:
        w_.raw('[');
        w_.str(name);
        w_.raw(',');
        if (unit)
          w_.null();
        else
          content();
        w_.raw(']');
        break;
    }
    --level_;
  }

  // Struct variants: always objects.
  void obj_begin() {
    w_.raw('{');
    if (style_ && style_->unknown_members) w_.raw(std::string_view("\"~\":[1,{\"y\":null}],"));
    first_ = true;
  }
  void key(std::string_view k) {
    w_.key(k, !first_);
    first_ = false;
  }
  void obj_end() { w_.raw('}'); }

  // Plain records: an object, or an array when the style asks for it.
  bool rec_array() const { return style_ && style_->records_as_arrays; }
  void rec_begin() {
    if (rec_array()) {
      w_.raw('[');
      first_ = true;
    } else {
      obj_begin();
    }
  }
  void rec_key(std::string_view k) {
    if (rec_array()) {
      if (!first_) w_.raw(',');
      first_ = false;
    } else {
      key(k);
    }
  }
  void rec_end() { w_.raw(rec_array() ? ']' : '}'); }

  void sep(bool& first) {
    if (!first) w_.raw(',');
    first = false;
  }

  json::Writer& w() { return w_; }

  void socks(const std::optional<cfg::Socks5Server>& s) {
    if (!s) {
      w_.null();
      return;
    }
    rec_begin();
    rec_key("proxy");
    w_.str(s->proxy);
    rec_key("username");
    w_.str(s->username);
    rec_key("password");
    w_.str(s->password);
    rec_end();
  }

  void config(const cfg::Config& c) {
    rec_begin();
    if (!c.id.empty() || rec_array()) {
      rec_key("id");
      w_.str(c.id);
    }
    rec_key("enc_id");
    w_.str(c.enc_id);
    rec_key("password");
    w_.str(c.password);
    rec_key("salt");
    w_.str(c.salt);
    rec_key("key_pair");
    w_.raw('[');
    w_.bytes(c.key_pair.first);
    w_.raw(',');
    w_.bytes(c.key_pair.second);
    w_.raw(']');
    rec_key("key_confirmed");
    w_.boolean(c.key_confirmed);
    rec_key("keys_confirmed");
    w_.raw('{');
    bool first = true;
    for (const auto& [k, v] : c.keys_confirmed) {
      sep(first);
      w_.str(k);
      w_.raw(':');
      w_.boolean(v);
    }
    w_.raw('}');
    rec_end();
  }

  void config2(const cfg::Config2& c) {
    rec_begin();
    rec_key("rendezvous_server");
    w_.str(c.rendezvous_server);
    rec_key("nat_type");
    w_.i64(c.nat_type);
    rec_key("serial");
    w_.i64(c.serial);
    rec_key("unlock_pin");
    w_.str(c.unlock_pin);
    rec_key("trusted_devices");
    w_.str(c.trusted_devices);
    rec_key("socks");
    bool saved = first_;
    socks(c.socks);
    first_ = saved;
    rec_key("options");
    w_.raw('{');
    bool first = true;
    for (const auto& [k, v] : c.options) {
      sep(first);
      w_.str(k);
      w_.raw(':');
      w_.str(v);
    }
    w_.raw('}');
    rec_end();
  }

  void key_value(const Key& k) {
    std::visit(Overloaded{
                   [&](NamedKey n) { w_.str(kKeyNames[static_cast<std::size_t>(n)]); },
                   [&](const KeyLayout& l) {
                     w_.raw(std::string_view("{\"Layout\":"));
                     w_.ch(l.ch);
                     w_.raw('}');
                   },
                   [&](const KeyRaw& r) {
                     w_.raw(std::string_view("{\"Raw\":"));
                     w_.u64(r.code);
                     w_.raw('}');
                   },
               },
               k);
  }

  void job_result(const JobResult& r) {
    if (r) {
      w_.raw(std::string_view("{\"Ok\":"));
      w_.bytes(*r);
    } else {
      w_.raw(std::string_view("{\"Err\":"));
      w_.str(r.error());
    }
    w_.raw('}');
  }

  void opt_str(const std::optional<std::string>& s) {
    if (s)
      w_.str(*s);
    else
      w_.null();
  }
  void opt_bool(const std::optional<bool>& b) {
    if (b)
      w_.boolean(*b);
    else
      w_.null();
  }
  void str_pair(const std::pair<std::string, std::string>& p) {
    w_.raw('[');
    w_.str(p.first);
    w_.raw(',');
    w_.str(p.second);
    w_.raw(']');
  }

  void cursor(const Cursor& c) {
    rec_begin();
    rec_key("x");
    w_.f32(c.x);
    rec_key("y");
    w_.f32(c.y);
    rec_key("argb");
    w_.u64(c.argb);
    rec_key("btns");
    w_.i64(c.btns);
    rec_key("text");
    w_.str(c.text);
    rec_end();
  }

  void fs(const FS& f);
  void keyboard(const DataKeyboard& k);
  void mouse(const DataMouse& m);
  void portable(const DataPortableService& p);
  void custom_event(const CustomEvent& e);
  void data(const Data& d);

 private:
  void noise() {
    if (style_ && style_->unknown_members) w_.raw(std::string_view("\"~\":[1,{\"y\":null}],"));
  }

  json::Writer w_;
  const WriteStyle* style_;
  std::size_t level_ = 0;
  bool first_ = true;
};

void DataWriter::fs(const FS& f) {
  envelope(kFsVariantNames[f.index()], false, [&] {
    std::visit(Overloaded{
                   [&](const fs_job::ReadEmptyDirs& v) {
                     obj_begin();
                     key("dir");
                     w_.str(v.dir);
                     key("include_hidden");
                     w_.boolean(v.include_hidden);
                     obj_end();
                   },
                   [&](const fs_job::ReadDir& v) {
                     obj_begin();
                     key("dir");
                     w_.str(v.dir);
                     key("include_hidden");
                     w_.boolean(v.include_hidden);
                     obj_end();
                   },
                   [&](const fs_job::RemoveDir& v) {
                     obj_begin();
                     key("path");
                     w_.str(v.path);
                     key("id");
                     w_.i64(v.id);
                     key("recursive");
                     w_.boolean(v.recursive);
                     obj_end();
                   },
                   [&](const fs_job::RemoveFile& v) {
                     obj_begin();
                     key("path");
                     w_.str(v.path);
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     obj_end();
                   },
                   [&](const fs_job::CreateDir& v) {
                     obj_begin();
                     key("path");
                     w_.str(v.path);
                     key("id");
                     w_.i64(v.id);
                     obj_end();
                   },
                   [&](const fs_job::NewWrite& v) {
                     obj_begin();
                     key("path");
                     w_.str(v.path);
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("files");
                     w_.raw('[');
                     bool first = true;
                     for (const auto& [name, size] : v.files) {
                       sep(first);
                       w_.raw('[');
                       w_.str(name);
                       w_.raw(',');
                       w_.u64(size);
                       w_.raw(']');
                     }
                     w_.raw(']');
                     key("overwrite_detection");
                     w_.boolean(v.overwrite_detection);
                     key("total_size");
                     w_.u64(v.total_size);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     obj_end();
                   },
                   [&](const fs_job::CancelWrite& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     obj_end();
                   },
                   [&](const fs_job::WriteBlock& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("data");
                     w_.bytes(v.data);
                     key("compressed");
                     w_.boolean(v.compressed);
                     obj_end();
                   },
                   [&](const fs_job::WriteDone& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     obj_end();
                   },
                   [&](const fs_job::WriteError& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("err");
                     w_.str(v.err);
                     obj_end();
                   },
                   [&](const fs_job::WriteOffset& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("offset_blk");
                     w_.u64(v.offset_blk);
                     obj_end();
                   },
                   [&](const fs_job::CheckDigest& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("file_size");
                     w_.u64(v.file_size);
                     key("last_modified");
                     w_.u64(v.last_modified);
                     key("is_upload");
                     w_.boolean(v.is_upload);
                     key("is_resume");
                     w_.boolean(v.is_resume);
                     obj_end();
                   },
                   [&](const fs_job::SendConfirm& v) { w_.bytes(v.value); },
                   [&](const fs_job::Rename& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("path");
                     w_.str(v.path);
                     key("new_name");
                     w_.str(v.new_name);
                     obj_end();
                   },
                   [&](const fs_job::ReadFile& v) {
                     obj_begin();
                     key("path");
                     w_.str(v.path);
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("include_hidden");
                     w_.boolean(v.include_hidden);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     key("overwrite_detection");
                     w_.boolean(v.overwrite_detection);
                     obj_end();
                   },
                   [&](const fs_job::CancelRead& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     obj_end();
                   },
                   [&](const fs_job::SendConfirmForRead& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("skip");
                     w_.boolean(v.skip);
                     key("offset_blk");
                     w_.u64(v.offset_blk);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     obj_end();
                   },
                   [&](const fs_job::ReadAllFiles& v) {
                     obj_begin();
                     key("path");
                     w_.str(v.path);
                     key("id");
                     w_.i64(v.id);
                     key("include_hidden");
                     w_.boolean(v.include_hidden);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     obj_end();
                   },
               },
               f);
  });
}

void DataWriter::keyboard(const DataKeyboard& k) {
  envelope(kDataKeyboardNames[k.index()], false, [&] {
    std::visit(Overloaded{
                   [&](const keyboard::Sequence& v) { w_.str(v.value); },
                   [&](const auto& v) { key_value(v.value); },
               },
               k);
  });
}

void DataWriter::mouse(const DataMouse& m) {
  envelope(kDataMouseNames[m.index()], m.index() == 7, [&] {
    std::visit(Overloaded{
                   [&](const mouse::MoveTo& v) {
                     w_.raw('[');
                     w_.i64(v.x);
                     w_.raw(',');
                     w_.i64(v.y);
                     w_.raw(']');
                   },
                   [&](const mouse::MoveRelative& v) {
                     w_.raw('[');
                     w_.i64(v.dx);
                     w_.raw(',');
                     w_.i64(v.dy);
                     w_.raw(']');
                   },
                   [&](const mouse::Down& v) { w_.str(kMouseButtonNames[static_cast<std::size_t>(v.value)]); },
                   [&](const mouse::Up& v) { w_.str(kMouseButtonNames[static_cast<std::size_t>(v.value)]); },
                   [&](const mouse::Click& v) { w_.str(kMouseButtonNames[static_cast<std::size_t>(v.value)]); },
                   [&](const mouse::ScrollX& v) { w_.i64(v.value); },
                   [&](const mouse::ScrollY& v) { w_.i64(v.value); },
                   [&](const mouse::Refresh&) {},
               },
               m);
  });
}

void DataWriter::portable(const DataPortableService& p) {
  bool unit = std::visit([](const auto& v) { return is_unit_v<std::decay_t<decltype(v)>>; }, p);
  envelope(kDataPortableServiceNames[p.index()], unit, [&] {
    std::visit(Overloaded{
                   [&](const portable::AuthToken& v) { w_.str(v.value); },
                   [&](const portable::AuthResult& v) { w_.boolean(v.value); },
                   [&](const portable::CmShowElevation& v) { w_.boolean(v.value); },
                   [&](const portable::ConnCount& v) {
                     if (v.value)
                       w_.u64(*v.value);
                     else
                       w_.null();
                   },
                   [&](const portable::Mouse& v) {
                     w_.raw('[');
                     w_.bytes(v.a);
                     w_.raw(',');
                     w_.i64(v.b);
                     w_.raw(',');
                     w_.str(v.c);
                     w_.raw(',');
                     w_.u64(v.d);
                     w_.raw(',');
                     w_.boolean(v.e);
                     w_.raw(',');
                     w_.boolean(v.f);
                     w_.raw(']');
                   },
                   [&](const portable::Pointer& v) {
                     w_.raw('[');
                     w_.bytes(v.a);
                     w_.raw(',');
                     w_.i64(v.b);
                     w_.raw(']');
                   },
                   [&](const portable::Key& v) { w_.bytes(v.value); },
                   [&](const auto&) {},
               },
               p);
  });
}

void DataWriter::custom_event(const CustomEvent& e) {
  envelope(kCustomEventNames[e.index()], e.index() != 0, [&] {
    if (const auto* c = std::get_if<custom_event::Cursor>(&e)) cursor(c->value);
  });
}

void DataWriter::data(const Data& d) {
  bool unit = std::visit([](const auto& v) { return is_unit_v<std::decay_t<decltype(v)>>; }, d);
  envelope(kDataVariantNames[d.index()], unit, [&] {
    std::visit(Overloaded{
                   [&](const data::Login& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("is_file_transfer");
                     w_.boolean(v.is_file_transfer);
                     key("is_view_camera");
                     w_.boolean(v.is_view_camera);
                     key("is_terminal");
                     w_.boolean(v.is_terminal);
                     key("peer_id");
                     w_.str(v.peer_id);
                     key("name");
                     w_.str(v.name);
                     key("avatar");
                     w_.str(v.avatar);
                     key("authorized");
                     w_.boolean(v.authorized);
                     key("port_forward");
                     w_.str(v.port_forward);
                     key("keyboard");
                     w_.boolean(v.keyboard);
                     key("clipboard");
                     w_.boolean(v.clipboard);
                     key("audio");
                     w_.boolean(v.audio);
                     key("file");
                     w_.boolean(v.file);
                     key("file_transfer_enabled");
                     w_.boolean(v.file_transfer_enabled);
                     key("restart");
                     w_.boolean(v.restart);
                     key("recording");
                     w_.boolean(v.recording);
                     key("block_input");
                     w_.boolean(v.block_input);
                     key("privacy_mode");
                     w_.boolean(v.privacy_mode);
                     key("from_switch");
                     w_.boolean(v.from_switch);
                     obj_end();
                   },
                   [&](const data::ChatMessage& v) {
                     obj_begin();
                     key("text");
                     w_.str(v.text);
                     obj_end();
                   },
                   [&](const data::SwitchPermission& v) {
                     obj_begin();
                     key("name");
                     w_.str(v.name);
                     key("enabled");
                     w_.boolean(v.enabled);
                     obj_end();
                   },
                   [&](const data::SystemInfo& v) { opt_str(v.value); },
                   [&](const data::ClickTime& v) { w_.i64(v.value); },
                   [&](const data::MouseMoveTime& v) { w_.i64(v.value); },
                   [&](const data::UserSid& v) {
                     if (v.value)
                       w_.u64(*v.value);
                     else
                       w_.null();
                   },
                   [&](const data::OnlineStatus& v) {
                     if (!v.value) {
                       w_.null();
                       return;
                     }
                     w_.raw('[');
                     w_.i64(v.value->first);
                     w_.raw(',');
                     w_.boolean(v.value->second);
                     w_.raw(']');
                   },
                   [&](const data::Config& v) {
                     w_.raw('[');
                     w_.str(v.name);
                     w_.raw(',');
                     opt_str(v.value);
                     w_.raw(']');
                   },
                   [&](const data::Options& v) {
                     if (!v.value) {
                       w_.null();
                       return;
                     }
                     w_.raw('{');
                     bool first = true;
                     for (const auto& [k, val] : *v.value) {
                       sep(first);
                       w_.str(k);
                       w_.raw(':');
                       w_.str(val);
                     }
                     w_.raw('}');
                   },
                   [&](const data::NatType& v) {
                     if (v.value)
                       w_.i64(*v.value);
                     else
                       w_.null();
                   },
                   [&](const data::ConfirmedKey& v) {
                     if (!v.value) {
                       w_.null();
                       return;
                     }
                     w_.raw('[');
                     w_.bytes(v.value->first);
                     w_.raw(',');
                     w_.bytes(v.value->second);
                     w_.raw(']');
                   },
                   [&](const data::RawMessage& v) { w_.bytes(v.value); },
                   [&](const data::Socks& v) { socks(v.value); },
                   [&](const data::FS& v) { fs(v.value); },
                   [&](const data::SyncConfig& v) {
                     if (!v.value) {
                       w_.null();
                       return;
                     }
                     w_.raw('[');
                     config(v.value->config);
                     w_.raw(',');
                     config2(v.value->config2);
                     w_.raw(']');
                   },
                   [&](const data::ClipboardFileEnabled& v) { w_.boolean(v.value); },
                   [&](const data::PrivacyModeState& v) {
                     w_.raw('[');
                     w_.i64(v.impl);
                     w_.raw(',');
                     envelope(kPrivacyModeStateNames[static_cast<std::size_t>(v.state)], true, [] {});
                     w_.raw(',');
                     w_.str(v.text);
                     w_.raw(']');
                   },
                   [&](const data::Keyboard& v) { keyboard(v.value); },
                   [&](const data::KeyboardResponse& v) {
                     envelope("GetKeyState", false, [&] { w_.boolean(std::get<0>(v.value).value); });
                   },
                   [&](const data::Mouse& v) { mouse(v.value); },
                   [&](const data::Control& v) {
                     envelope("Resolution", false, [&] {
                       const auto& r = std::get<0>(v.value);
                       obj_begin();
                       key("minx");
                       w_.i64(r.minx);
                       key("maxx");
                       w_.i64(r.maxx);
                       key("miny");
                       w_.i64(r.miny);
                       key("maxy");
                       w_.i64(r.maxy);
                       obj_end();
                     });
                   },
                   [&](const data::Theme& v) { w_.str(v.value); },
                   [&](const data::Language& v) { w_.str(v.value); },
                   [&](const data::DataPortableService& v) { portable(v.value); },
                   [&](const data::SwitchSidesRequest& v) { w_.str(v.value); },
                   [&](const data::SwitchSidesUuid& v) {
                     w_.raw('[');
                     w_.str(v.a);
                     w_.raw(',');
                     w_.str(v.b);
                     w_.raw(',');
                     w_.str(kSwitchSidesUuidModeNames[static_cast<std::size_t>(v.mode)]);
                     w_.raw(',');
                     opt_bool(v.flag);
                     w_.raw(']');
                   },
                   [&](const data::UrlLink& v) { w_.str(v.value); },
                   [&](const data::VoiceCallResponse& v) { w_.boolean(v.value); },
                   [&](const data::CloseVoiceCall& v) { w_.str(v.value); },
                   [&](const data::FileTransferLog& v) { str_pair(v.value); },
                   [&](const data::CmErr& v) { w_.str(v.value); },
                   [&](const data::ReadJobInitResult& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("include_hidden");
                     w_.boolean(v.include_hidden);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     key("result");
                     job_result(v.result);
                     obj_end();
                   },
                   [&](const data::FileBlockFromCM& v) {
                     // The block itself never travels in this form.
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("compressed");
                     w_.boolean(v.compressed);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     obj_end();
                   },
                   [&](const data::FileReadDone& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     obj_end();
                   },
                   [&](const data::FileReadError& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("err");
                     w_.str(v.err);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     obj_end();
                   },
                   [&](const data::FileDigestFromCM& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("file_num");
                     w_.i64(v.file_num);
                     key("last_modified");
                     w_.u64(v.last_modified);
                     key("file_size");
                     w_.u64(v.file_size);
                     key("is_resume");
                     w_.boolean(v.is_resume);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     obj_end();
                   },
                   [&](const data::AllFilesResult& v) {
                     obj_begin();
                     key("id");
                     w_.i64(v.id);
                     key("conn_id");
                     w_.i64(v.conn_id);
                     key("path");
                     w_.str(v.path);
                     key("result");
                     job_result(v.result);
                     obj_end();
                   },
                   [&](const data::VideoConnCount& v) {
                     if (v.value)
                       w_.u64(*v.value);
                     else
                       w_.null();
                   },
                   [&](const data::WaylandScreencastRestoreToken& v) { str_pair(v.value); },
                   [&](const data::HwCodecConfig& v) { opt_str(v.value); },
                   [&](const data::RemoveTrustedDevices& v) {
                     w_.raw('[');
                     bool first = true;
                     for (const auto& b : v.value) {
                       sep(first);
                       w_.bytes(b);
                     }
                     w_.raw(']');
                   },
                   [&](const data::InstallOption& v) {
                     if (v.value)
                       str_pair(*v.value);
                     else
                       w_.null();
                   },
                   [&](const data::ControllingSessionCount& v) { w_.u64(v.value); },
                   [&](const data::SocksWs& v) {
                     if (!v.value) {
                       w_.null();
                       return;
                     }
                     w_.raw('[');
                     socks(v.value->socks);
                     w_.raw(',');
                     w_.str(v.value->text);
                     w_.raw(']');
                   },
                   [&](const data::HasNoActiveConns& v) { opt_bool(v.value); },
                   [&](const data::Whiteboard& v) {
                     w_.raw('[');
                     w_.str(v.name);
                     w_.raw(',');
                     custom_event(v.event);
                     w_.raw(']');
                   },
                   [&](const data::ControlPermissionsRemoteModify& v) { opt_bool(v.value); },
                   [&](const auto&) {},  // unit variants
               },
               d);
  });
}

// Room for a configuration push without escapes, so that its secret text is
// usually written without outgrowing (and leaving copies of) the buffer.
std::size_t sync_config_estimate(const Data& d) {
  const auto* s = std::get_if<data::SyncConfig>(&d);
  if (!s || !s->value) return 128;
  const auto& c = s->value->config;
  const auto& c2 = s->value->config2;
  std::size_t n = 512 + c.id.size() + c.enc_id.size() + c.password.size() + c.salt.size() +
                  4 * (c.key_pair.first.size() + c.key_pair.second.size());
  for (const auto& [k, v] : c.keys_confirmed) n += k.size() + 9;
  n += c2.rendezvous_server.size() + c2.unlock_pin.size() + c2.trusted_devices.size();
  if (c2.socks) n += c2.socks->proxy.size() + c2.socks->username.size() + c2.socks->password.size();
  for (const auto& [k, v] : c2.options) n += k.size() + v.size() + 6;
  return n;
}

}  // namespace

bool data_holds_secrets(const Data& d) {
  return std::holds_alternative<data::SyncConfig>(d) || std::holds_alternative<data::ConfirmedKey>(d);
}

std::string data_to_json(const Data& d) {
  DataWriter w(data_holds_secrets(d), nullptr, sync_config_estimate(d));
  w.data(d);
  return w.take();
}

std::string data_to_json_styled(const Data& d, const WriteStyle& style) {
  DataWriter w(data_holds_secrets(d), &style, sync_config_estimate(d));
  w.data(d);
  return w.take();
}

std::string fs_to_json(const FS& f) {
  DataWriter w(false, nullptr);
  w.fs(f);
  return w.take();
}

}  // namespace libquillmar::ipc
