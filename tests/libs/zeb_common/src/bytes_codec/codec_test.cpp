#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/zeb_common/src/bytes_codec/codec.hpp"

using zeb_common::IoErrorKind;
using namespace zeb_common::bytes_codec;

namespace {

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

BytesMut bytes(std::initializer_list<std::uint8_t> list) {
  return BytesMut(std::span<const std::uint8_t>(list.begin(), list.size()));
}

}  // namespace

TEST(LengthPrefixEncode, HeaderForEachLengthClass) {
  struct Row {
    std::size_t n;
    std::string header;
  };
  // The rows pair the largest length of one header size with the smallest of the next. For 64 the
  // value is (64 << 2) | 1 = 257 = 0x0101, written as 01 01; for 16384 it is (16384 << 2) | 2 =
  // 0x010002, written low byte first as 02 00 01.
  const Row rows[] = {
      {0, "00"},
      {1, "04"},
      {63, "fc"},
      {64, "01 01"},
      {16383, "fd ff"},
      {16384, "02 00 01"},
      {4194303, "fe ff ff"},
      {4194304, "03 00 00 01"},
  };
  // One payload serves every row (views of its prefix).
  std::vector<std::uint8_t> payload(4194304, 0x5a);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    BytesMut out;
    ASSERT_TRUE(length_prefix_encode(false, std::span(payload.data(), row.n), out).has_value());
    // A header of k bytes is written with 3k - 1 characters: "01 01" has 5, and (5 + 1) / 3 = 2.
    const std::size_t header_len = (row.header.size() + 1) / 3;
    ASSERT_EQ(out.size(), header_len + row.n);
    EXPECT_EQ(hex(std::span(out.data(), header_len)), row.header);

    // And the decoder gives the same payload back in one piece.
    LengthPrefixCodec codec;
    auto frame = length_prefix_decode(codec, out);
    ASSERT_TRUE(frame.has_value());
    // For length 0 this is a present but empty frame, which differs from no frame yet.
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ((*frame)->size(), row.n);
    EXPECT_TRUE(out.empty());
  }
}

TEST(LengthPrefixDecode, LargestHeaderAnnouncesLargestPayload) {
  LengthPrefixCodec codec;
  // All 32 bits set: the low two mean a 4-byte header, and 0xffffffff >> 2 = 1073741823 is the
  // length.
  BytesMut in = bytes({0xff, 0xff, 0xff, 0xff});
  auto r = length_prefix_decode(codec, in);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // A complete header is consumed at once, so the codec has to remember the length until the
  // payload arrives.
  EXPECT_EQ(codec.state, LengthPrefixCodec::State::Payload);
  EXPECT_EQ(codec.payload_length, 1073741823u);
}

TEST(LengthPrefixEncode, OverflowAppendsNothing) {
  // 2^30 bytes of untouched address space: the encoder must refuse before
  // reading any of it.
  const std::size_t size = std::size_t{1} << 30;
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(region), size);
  // A byte already in the buffer shows that a refusal leaves earlier content as it was and adds no
  // partial header.
  BytesMut out = bytes({0xaa});
  auto r = length_prefix_encode(false, payload, out);
  // Unmapped before the assertions, because a failing ASSERT returns from the test early.
  munmap(region, size);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_EQ(hex(out.span()), "aa");
}

TEST(LengthPrefixEncode, RawModeWritesPayloadOnly) {
  BytesMut out;
  const std::uint8_t p[] = {1, 2, 3};
  ASSERT_TRUE(length_prefix_encode(true, p, out).has_value());
  EXPECT_EQ(hex(out.span()), "01 02 03");
}

TEST(LengthPrefixDecode, PartialInputYieldsNothingAndConsumesNothing) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> first;  // fed first: must yield nothing
    std::vector<std::uint8_t> rest;   // fed later: completes one frame
    std::string payload;
  };
  // 0x08 is 2 << 2, a one-byte header for 2 bytes. 0x0b is (2 << 2) | 3, the same length in a
  // 4-byte header. 0x0c is 3 << 2, so the last row has its header but just two of three payload
  // bytes.
  const Row rows[] = {
      {"empty buffer", {}, {0x08, 'h', 'i'}, "68 69"},
      {"one byte of a 4-byte header", {0x03}, {0x00, 0x00, 0x00}, ""},
      {"3 of 4 header bytes", {0x0b, 0x00, 0x00}, {0x00, 'a', 'b'}, "61 62"},
      {"header, part of payload", {0x0c, 'x', 'y'}, {'z'}, "78 79 7a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LengthPrefixCodec codec;
    BytesMut in(std::span<const std::uint8_t>(row.first));
    const std::size_t before = in.size();
    auto r = length_prefix_decode(codec, in);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    // In the last row the header is whole and already taken off the buffer, so the size check
    // applies only while the codec still waits for a header.
    if (codec.state == LengthPrefixCodec::State::Header) {
      EXPECT_EQ(in.size(), before);
    }
    in.extend(std::span<const std::uint8_t>(row.rest));
    r = length_prefix_decode(codec, in);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(hex((*r)->span()), row.payload);
    EXPECT_TRUE(in.empty());
    // Back to Header, ready for the next frame with the same codec.
    EXPECT_EQ(codec.state, LengthPrefixCodec::State::Header);
  }
}

TEST(LengthPrefixDecode, NonMinimalHeadersAreAccepted) {
  struct Row {
    std::vector<std::uint8_t> wire;
    std::string payload;
  };
  // The encoder would write 00, 00 and 04 for these lengths; the decoder takes the size from the
  // low bits and does not insist on the shortest form.
  const Row rows[] = {
      {{0x01, 0x00}, ""},                // 2-byte header, empty frame
      {{0x03, 0x00, 0x00, 0x00}, ""},    // 4-byte header, empty frame
      {{0x06, 0x00, 0x00, 0x41}, "41"},  // 3-byte header, 1 byte
  };
  for (const auto& row : rows) {
    LengthPrefixCodec codec;
    BytesMut in(std::span<const std::uint8_t>(row.wire));
    auto r = length_prefix_decode(codec, in);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(hex((*r)->span()), row.payload);
    EXPECT_TRUE(in.empty());
  }
}

TEST(LengthPrefixDecode, FramesComeOutInOrderAndAreNotCopied) {
  BytesMut in;
  const std::string a = "first", b(300, 'b');
  ASSERT_TRUE(length_prefix_encode(false, std::span((const std::uint8_t*)a.data(), a.size()), in));
  ASSERT_TRUE(length_prefix_encode(false, std::span((const std::uint8_t*)b.data(), b.size()), in));
  in.push_back(0x08);  // the start of a third frame
  // Taken before decoding, so the frames' addresses can be compared with where their bytes first
  // lay.
  const std::uint8_t* storage = in.data();

  LengthPrefixCodec codec;
  auto f1 = length_prefix_decode(codec, in);
  auto f2 = length_prefix_decode(codec, in);
  auto f3 = length_prefix_decode(codec, in);
  ASSERT_TRUE(f1 && *f1 && f2 && *f2 && f3);
  EXPECT_FALSE(f3->has_value());
  EXPECT_EQ((*f1)->view(), a);
  EXPECT_EQ((*f2)->view(), b);
  // Split off the receive buffer: same allocation, right after the headers.
  EXPECT_EQ((*f1)->data(), storage + 1);
  // One header byte, 5 payload bytes and the two header bytes for 300 put the second payload at
  // offset 8.
  EXPECT_EQ((*f2)->data(), storage + 1 + a.size() + 2);
  EXPECT_TRUE((*f1)->shares_allocation_with(in));

  // Growing the receive buffer afterwards leaves the frames intact, and a
  // frame that grows does not spill into its neighbour.
  in.extend(std::string(100000, 'z'));
  (*f1)->extend(std::string_view("!!"));
  EXPECT_EQ((*f1)->view(), a + "!!");
  EXPECT_EQ((*f2)->view(), b);
}

TEST(LengthPrefixDecode, LargeHeaderReservesAtMost256KiBAhead) {
  // 1000000 announced, 10 bytes buffered.
  const std::uint32_t value = (1000000u << 2) | 2;
  BytesMut in = bytes({static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                       static_cast<std::uint8_t>(value >> 16)});
  in.extend(std::string(10, 'p'));
  LengthPrefixCodec codec;
  auto r = length_prefix_decode(codec, in);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(in.spare_capacity(), 262144u);
  EXPECT_LT(in.capacity(), 1000000u);

  // The rest arrives in socket-sized reads; the frame comes out whole.
  std::string chunk(8192, 'q');
  std::size_t got = 10;
  std::optional<BytesMut> frame;
  while (!frame) {
    const std::size_t n = std::min(chunk.size(), 1000000 - got);
    in.extend(std::string_view(chunk.data(), n));
    got += n;
    auto step = length_prefix_decode(codec, in);
    ASSERT_TRUE(step.has_value());
    if (*step) frame = std::move(**step);
  }
  EXPECT_EQ(got, 1000000u);
  EXPECT_EQ(frame->size(), 1000000u);
  EXPECT_EQ(frame->view().substr(0, 10), std::string(10, 'p'));
}

TEST(LengthPrefixDecode, AHeaderBehindMuchDataReservesNoMoreThan256KiB) {
  // 300000 payload bytes of a 1000000-byte frame arrived with the header:
  // the room made for the rest is 256 KiB, not as much again as arrived.
  const std::uint32_t value = (1000000u << 2) | 2;
  BytesMut in;
  in.reserve_exact(3 + 300000);  // full: the header and what came with it
  in.extend(bytes({static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value >> 16)})
                .span());
  in.extend(std::string(300000, 'p'));
  ASSERT_EQ(in.spare_capacity(), 0u);
  LengthPrefixCodec codec;
  auto r = length_prefix_decode(codec, in);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(in.spare_capacity(), 262144u);
  EXPECT_LE(in.allocation_size(), 300003u + 262144u);
  EXPECT_EQ(in.view(), std::string(300000, 'p'));
}

TEST(BytesMutReserveExact, GrowsByWhatIsAskedAndKeepsTheBytes) {
  BytesMut b;
  std::string want;
  for (int i = 0; i < 64; ++i) {
    b.reserve_exact(4096);
    ASSERT_GE(b.spare_capacity(), 4096u) << i;
    // Nothing beyond the room asked for and the bytes given up in front.
    EXPECT_LE(b.allocation_size(), b.size() + 4096 + 8 * 1000) << i;
    const std::string piece(4096, static_cast<char>('a' + i % 26));
    b.extend(piece);
    want += piece;
    if (i % 8 == 7) {
      want.erase(0, 1000);
      b.advance(1000);
    }
  }
  EXPECT_EQ(b.view(), want);
  // A range that shares its allocation is copied out, never resized under the other.
  BytesMut front = b.split_to(10);
  const std::string front_text(front.view());
  b.reserve_exact(1u << 20);
  EXPECT_FALSE(b.shares_allocation_with(front));
  EXPECT_EQ(front.view(), front_text);
  EXPECT_EQ(b.view(), want.substr(10));
}

TEST(LengthPrefixDecode, SmallSpareRoomIsNotRegrown) {
  BytesMut in = BytesMut::with_capacity(4096);
  in.extend(std::string_view("\x28", 1));  // header of a 10-byte frame
  const std::uint8_t* before = in.data();
  const std::size_t cap = in.capacity();
  LengthPrefixCodec codec;
  ASSERT_TRUE(length_prefix_decode(codec, in).has_value());
  // Taking the header off just moves the start by one byte and costs one byte of capacity; a
  // reallocation would break these equalities.
  EXPECT_EQ(in.data(), before + 1);
  EXPECT_EQ(in.capacity(), cap - 1);
}

TEST(LengthPrefixDecode, TooBigPacketAgainstTheLimit) {
  struct Row {
    std::size_t limit;
    bool ok;
  };
  // The header announces 100 bytes: equal to the limit passes.
  for (const Row row : {Row{100, true}, Row{99, false}}) {
    LengthPrefixCodec codec;
    codec.max_packet_length = row.limit;
    // 0x0191 = 401 = (100 << 2) | 1, a two-byte header for 100 bytes. No payload follows, so the
    // passing row succeeds without a frame and the failing one is refused on the header alone.
    BytesMut in = bytes({0x91, 0x01});
    auto r = length_prefix_decode(codec, in);
    EXPECT_EQ(r.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, "Too big packet");
    }
  }
}

TEST(LengthPrefixDecode, RawModeTakesEverything) {
  LengthPrefixCodec codec;
  codec.raw = true;
  BytesMut in;
  auto r = length_prefix_decode(codec, in);
  ASSERT_TRUE(r.has_value());
  // An empty buffer means no frame, not an empty frame.
  EXPECT_FALSE(r->has_value());
  in = bytes({0x03, 0x00});
  // With framing on, 0x03 would start a 4-byte header and wait for more; raw mode hands both bytes
  // over as they are.
  r = length_prefix_decode(codec, in);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(hex((*r)->span()), "03 00");
  EXPECT_TRUE(in.empty());
}

TEST(BytesMutWipe, ZeroesAlsoTheSentFrontWhenAloneInTheAllocation) {
  BytesMut out;
  const std::string secret = "frame holding a secret key";
  out.extend(secret);
  const std::uint8_t* storage = out.data();
  out.advance(10);  // as a partial send leaves it
  out.wipe();
  EXPECT_TRUE(out.empty());
  // The whole allocation is reachable again, from its first byte, and zero.
  ASSERT_EQ(out.data(), storage);
  auto room = out.spare();
  // Makes sure the zero check below spans the bytes where the secret lay, including the 10 already
  // advanced past.
  ASSERT_GE(room.size(), secret.size());
  EXPECT_EQ(std::count(room.begin(), room.end(), 0), static_cast<std::ptrdiff_t>(room.size()));
  out.extend(std::string_view("next"));
  EXPECT_EQ(out.view(), "next");
}

TEST(BytesMutWipe, LeavesBuffersSharingTheAllocationAlone) {
  BytesMut in(std::string_view("abcdefgh"));
  // front takes the first three bytes and in keeps the rest, both in one allocation, so the wipe
  // may clear only what in can reach.
  BytesMut front = in.split_to(3);
  in.wipe();
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(front.view(), "abc");
  auto room = in.spare();
  EXPECT_EQ(std::count(room.begin(), room.end(), 0), static_cast<std::ptrdiff_t>(room.size()));
  BytesMut empty;
  empty.wipe();  // nothing allocated: nothing to do
  EXPECT_TRUE(empty.empty());
}
