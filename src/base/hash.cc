#include "base/hash.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tq {
namespace {

// MD5 as RFC 1321 describes it, one 64-byte block at a time. The statement
// identifier hashes every digest, mostly one or two blocks: a library's
// general context (allocation, dispatch, clean-up per call) costs about as
// much as the hashing itself at that size.

// The additive constant of each step: floor(|sin(i + 1)| * 2^32).
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The rotation of each step, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Four 32-bit words side by side: the same step on four messages at once,
// one in each lane (SSE2 on x86-64; the compiler lowers it elsewhere).
typedef uint32_t Lanes __attribute__((vector_size(16)));

template <int n>
inline uint32_t Rotl(uint32_t x) {
  return std::rotl(x, n);
}
template <int n>
inline Lanes Rotl(Lanes x) {
  return (x << n) | (x >> (32 - n));
}

// The 64 steps, unrolled by the compiler: i, and with it the round, the
// message word and the rotation, is a constant in every copy. Each step waits
// on the one before it through b, so the round functions are written to put
// as few operations as possible between b and the sum: whatever does not
// involve b is added in beforehand. W is one word, or four lanes of four
// messages.
template <int i, class W>
inline void Step(W& a, W b, W c, W d, const W* m) {
  constexpr int round = i / 16;
  constexpr int g = round == 0 ? i : round == 1 ? (5 * i + 1) % 16 : round == 2 ? (3 * i + 5) % 16 : (7 * i) % 16;
  W sum = a + kK[i] + m[g];
  if constexpr (round == 0) {
    sum += d ^ (b & (c ^ d));
  } else if constexpr (round == 1) {
    sum += c & ~d;  // (b & d) | (c & ~d): the two parts never share a bit
    sum += b & d;
  } else if constexpr (round == 2) {
    sum += b ^ (c ^ d);
  } else {
    sum += c ^ (b | ~d);
  }
  a = b + Rotl<kShift[round][i % 4]>(sum);
}

template <class W, int... i>
inline void Steps(W* s, const W* m, std::integer_sequence<int, i...>) {
  // Each step updates one of a, b, c, d in turn: a, d, c, b, a, ...
  ((Step<i>(s[(64 - i) % 4], s[(65 - i) % 4], s[(66 - i) % 4], s[(67 - i) % 4], m)), ...);
}

void Block(uint32_t* state, const uint8_t* p) {
  uint32_t m[16];
  for (int j = 0; j < 16; ++j) m[j] = LoadLE32(p + 4 * j);
  uint32_t s[4] = {state[0], state[1], state[2], state[3]};
  Steps(s, m, std::make_integer_sequence<int, 64>{});
  for (int j = 0; j < 4; ++j) state[j] += s[j];
}

// The steps of two sets of lanes side by side: neither chain waits on the
// other, so the processor runs both in little more time than one.
template <int... i>
inline void Steps2(Lanes* s, const Lanes* m, Lanes* t, const Lanes* n, std::integer_sequence<int, i...>) {
  ((Step<i>(s[(64 - i) % 4], s[(65 - i) % 4], s[(66 - i) % 4], s[(67 - i) % 4], m),
    Step<i>(t[(64 - i) % 4], t[(65 - i) % 4], t[(66 - i) % 4], t[(67 - i) % 4], n)),
   ...);
}

// The sixteen words of four blocks as lanes: m[j] holds word j of each.
void LoadLanes(Lanes* m, const uint8_t* const p[4]) {
#if defined(__SSE2__)
  // Words j..j+3 of the four blocks, a 4x4 transpose away from lanes.
  for (int j = 0; j < 16; j += 4) {
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + 4 * j));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1] + 4 * j));
    const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[2] + 4 * j));
    const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[3] + 4 * j));
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    m[j] = reinterpret_cast<Lanes>(_mm_unpacklo_epi64(t0, t2));
    m[j + 1] = reinterpret_cast<Lanes>(_mm_unpackhi_epi64(t0, t2));
    m[j + 2] = reinterpret_cast<Lanes>(_mm_unpacklo_epi64(t1, t3));
    m[j + 3] = reinterpret_cast<Lanes>(_mm_unpackhi_epi64(t1, t3));
  }
#else
  for (int j = 0; j < 16; ++j) {
    for (int k = 0; k < 4; ++k) m[j][k] = LoadLE32(p[k] + 4 * j);
  }
#endif
}

// One block of each of eight messages, in two sets of four lanes; a lane
// whose `keep` is all ones takes the block's result, a lane whose `keep` is 0
// keeps its state (its message has no block left).
void Block8(Lanes (*state)[4], const uint8_t* const p[8], const Lanes keep[2]) {
  Lanes m[16], n[16];
  LoadLanes(m, p);
  LoadLanes(n, p + 4);
  Lanes s[4] = {state[0][0], state[0][1], state[0][2], state[0][3]};
  Lanes t[4] = {state[1][0], state[1][1], state[1][2], state[1][3]};
  Steps2(s, m, t, n, std::make_integer_sequence<int, 64>{});
  for (int j = 0; j < 4; ++j) {
    state[0][j] += s[j] & keep[0];
    state[1][j] += t[j] & keep[1];
  }
}

// A message as MD5 reads it: its whole blocks of 64 bytes, then one or two
// blocks with the rest, the 0x80 byte, zeros and the length in bits (two when
// fewer than 9 bytes are left after the rest).
class Message {
 public:
  explicit Message(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data())), whole_(data.size() / 64) {
    const size_t n = data.size() % 64;
    tail_blocks_ = n + 9 <= 64 ? 1 : 2;
    std::memcpy(tail_, data_ + 64 * whole_, n);
    tail_[n] = 0x80;
    std::memset(tail_ + n + 1, 0, 64 * tail_blocks_ - n - 1);
    const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    StoreLE32(tail_ + 64 * tail_blocks_ - 8, static_cast<uint32_t>(bits));
    StoreLE32(tail_ + 64 * tail_blocks_ - 4, static_cast<uint32_t>(bits >> 32));
  }
  size_t Blocks() const { return whole_ + tail_blocks_; }
  const uint8_t* BlockAt(size_t j) const { return j < whole_ ? data_ + 64 * j : tail_ + 64 * (j - whole_); }

 private:
  const uint8_t* data_;
  size_t whole_;
  size_t tail_blocks_;
  uint8_t tail_[128];
};

struct State {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  Md5Sum Sum() const {
    Md5Sum out;
    for (int j = 0; j < 4; ++j) StoreLE32(out.data() + 4 * j, h[j]);
    return out;
  }
};

uint64_t First64(const Md5Sum& sum) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | sum[i];
  return v;
}

}  // namespace

Md5Sum Md5(std::string_view data) {
  const Message m(data);
  State s;
  for (size_t j = 0; j < m.Blocks(); ++j) Block(s.h, m.BlockAt(j));
  return s.Sum();
}

std::string Md5Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Md5Sum sum = Md5(data);
  std::string out;
  out.reserve(32);
  for (uint8_t b : sum) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

uint64_t Md5First64(std::string_view data) { return First64(Md5(data)); }

void Md5First64Many(std::span<const std::string_view> texts, std::span<uint64_t> out) {
  if (texts.size() == 1) out[0] = Md5First64(texts[0]);
  if (texts.size() <= 1) return;
  // Eight lanes, each hashing one text at a time: a lane whose text has no
  // block left gives its sum and takes the next text, so the lanes stay busy
  // while texts of different lengths go through (lanes without a text are
  // fed a block of zeros and keep their state).
  constexpr size_t kLanes = 8;
  static constexpr uint8_t kZeros[64] = {};
  struct Lane {
    std::optional<Message> m;
    size_t text = 0;   // index in texts
    size_t block = 0;  // the next block of m
  } lanes[kLanes];
  const State init;
  Lanes h[2][4];
  for (int j = 0; j < 4; ++j) h[0][j] = h[1][j] = Lanes{} + init.h[j];
  size_t next = 0, busy = 0;
  for (;;) {
    const uint8_t* p[kLanes];
    Lanes keep[2];
    for (size_t k = 0; k < kLanes; ++k) {
      Lane& lane = lanes[k];
      if (!lane.m && next < texts.size()) {
        lane.m.emplace(texts[next]);
        lane.text = next++;
        lane.block = 0;
        for (int j = 0; j < 4; ++j) h[k / 4][j][k % 4] = init.h[j];
        ++busy;
      }
      p[k] = lane.m ? lane.m->BlockAt(lane.block) : kZeros;
      keep[k / 4][k % 4] = lane.m ? ~0u : 0u;
    }
    if (busy == 0) return;
    Block8(h, p, keep);
    for (size_t k = 0; k < kLanes; ++k) {
      Lane& lane = lanes[k];
      if (!lane.m || ++lane.block < lane.m->Blocks()) continue;
      State s;
      for (int j = 0; j < 4; ++j) s.h[j] = h[k / 4][j][k % 4];
      out[lane.text] = First64(s.Sum());
      lane.m.reset();
      --busy;
    }
  }
}

namespace {

struct Crc64Table {
  uint64_t t[256];
  constexpr Crc64Table() : t{} {
    constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;  // ECMA-182, reflected
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t crc = i;
      for (int j = 0; j < 8; ++j) crc = (crc & 1) ? (crc >> 1) ^ kPoly : crc >> 1;
      t[i] = crc;
    }
  }
};
constexpr Crc64Table kCrc64Table;

}  // namespace

uint64_t Crc64Update(uint64_t crc, std::string_view data) {
  crc = ~crc;
  for (unsigned char c : data) crc = kCrc64Table.t[static_cast<uint8_t>(crc) ^ c] ^ (crc >> 8);
  return ~crc;
}

uint64_t Crc64(std::string_view data) { return Crc64Update(0, data); }

}  // namespace tq
