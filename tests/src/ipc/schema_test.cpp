// The descriptions of the schema: every type reachable from Data lists its
// fields in declaration order (the order written and the order in which a
// missing field is reported; the file jobs' member orders differ from one
// job to the next only because their declarations do), with distinct JSON
// names where the form names them, and every union names its variants.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <typeinfo>

#include "src/ipc/data.hpp"
#include "src/ipc/schema.hpp"

namespace ipc = libquillmar::ipc;
namespace schema = libquillmar::ipc::schema;

namespace {

struct Survey {
  std::set<std::string> described;  // type names met
  std::vector<std::string> faults;
};

template <class T>
void walk(Survey& s);

template <class T, std::size_t... I>
void check_fields(Survey& s, std::index_sequence<I...>) {
  const T v{};
  const char* at[] = {reinterpret_cast<const char*>(&(v.*(std::get<I>(schema::describe<T>.fields).member)))...};
  for (std::size_t i = 1; i < sizeof...(I); ++i) {
    if (at[i] <= at[i - 1]) s.faults.push_back(std::string(typeid(T).name()) + ": field " + std::to_string(i));
  }
  using D = schema::form_of<T>;
  if constexpr (schema::is_record_form<D> || schema::is_struct_variant_form<D>) {
    std::set<std::string_view> names;
    for (auto n : schema::field_names_of<T>) {
      if (n.empty() || !names.insert(n).second) s.faults.push_back(std::string(typeid(T).name()) + ": name");
    }
  }
  (walk<typename std::remove_cvref_t<decltype(std::get<I>(schema::describe<T>.fields))>::Type>(s), ...);
}

template <class U, std::size_t... I>
void check_alternatives(Survey& s, std::index_sequence<I...>) {
  for (auto n : schema::variant_names<U>) {
    if (n.empty()) s.faults.push_back(std::string(typeid(U).name()) + ": variant name");
  }
  (walk<std::variant_alternative_t<I, U>>(s), ...);
}

template <class T>
void walk(Survey& s) {
  if constexpr (schema::Described<T>) {
    if (!s.described.insert(typeid(T).name()).second) return;
    using D = schema::form_of<T>;
    if constexpr (schema::is_record_form<D> || schema::is_struct_variant_form<D> || schema::is_positional_form<D>) {
      check_fields<T>(s, std::make_index_sequence<schema::field_count<T>>{});
    } else if constexpr (schema::is_newtype_form<D>) {
      walk<typename decltype(schema::describe<T>.field)::Type>(s);
    } else if constexpr (schema::is_envelope_form<D> || schema::is_name_form<D>) {
      check_alternatives<T>(s, std::make_index_sequence<std::variant_size_v<T>>{});
    }
  } else if constexpr (schema::is_instance<T, std::optional>) {
    walk<typename T::value_type>(s);
  } else if constexpr (schema::is_instance<T, ipc::Boxed>) {
    walk<std::remove_cvref_t<decltype(*std::declval<T>())>>(s);
  } else if constexpr (schema::is_instance<T, std::vector> || schema::is_instance<T, std::map>) {
    walk<typename T::value_type>(s);
  } else if constexpr (schema::is_instance<T, std::pair>) {
    walk<std::remove_const_t<typename T::first_type>>(s);
    walk<typename T::second_type>(s);
  } else if constexpr (schema::is_instance<T, std::expected>) {
    walk<typename T::value_type>(s);
    walk<typename T::error_type>(s);
  }
}

TEST(IpcSchema, DescriptionsFollowTheDeclarations) {
  Survey s;
  walk<ipc::Data>(s);
  EXPECT_TRUE(s.faults.empty()) << testing::PrintToString(s.faults);
  // The walk reached the deepest levels: a file job, a record inside a pair
  // inside a box, the whiteboard's cursor, a key's layout.
  for (const char* name : {typeid(ipc::fs_job::NewWrite).name(), typeid(zeb_common::config::Config2).name(),
                           typeid(zeb_common::config::Socks5Server).name(), typeid(ipc::Cursor).name(),
                           typeid(ipc::KeyLayout).name(), typeid(ipc::data::FileBlockFromCM).name()}) {
    EXPECT_EQ(s.described.count(name), 1u) << name;
  }
}

TEST(IpcSchema, NamesComeFromTheDescriptions) {
  EXPECT_EQ(ipc::kDataVariantNames.size(), 60u);
  EXPECT_EQ(ipc::kDataVariantNames[18], "SyncConfig");
  EXPECT_EQ(schema::variant_names<ipc::FS>[13], "Rename");
  EXPECT_EQ(schema::variant_names<ipc::Key>.size(), 82u);
  EXPECT_EQ(schema::variant_names<ipc::Key>[10], "F10");
  EXPECT_EQ(schema::variant_names<ipc::Key>[81], "Raw");
  EXPECT_EQ((schema::struct_variant_text<ipc::Data, 43>), "struct variant Data::FileBlockFromCM");
  EXPECT_EQ((schema::tuple_variant_len_text<ipc::DataMouse, 0, 2>), "tuple variant DataMouse::MoveTo with 2 elements");
  EXPECT_EQ(schema::record_text<zeb_common::config::Config2>, "struct Config2");
  EXPECT_EQ(schema::in_sequence_text<1>, "1 element in sequence");
  EXPECT_EQ(schema::variant_index_text<18>, "variant index 0 <= i < 18");
}

}  // namespace
