/*
 * Compresses and decompresses whole buffers in memory with zlib. Gzip makes one pass into a buffer
 * sized up front, while Gunzip loops over a fixed block because the output size is not known.
 */
#include "api-client/gzip.h"

#include <zlib.h>

#include "base/gofmt.h"

namespace tq::api_client {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // zlib's way of asking for a gzip wrapper

}  // namespace

Result<std::string> Gzip(std::string_view data, int level) {
  if (level < kHuffmanOnly || level > 9) return Error::New(Sprintf("gzip: invalid compression level: %d", level));
  z_stream zs{};
  const int strategy = level == kHuffmanOnly ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  // -2 is not a zlib level, so it becomes a strategy combined with a valid level.
  const int zlevel = level == kHuffmanOnly ? 1 : level;
  if (deflateInit2(&zs, zlevel, Z_DEFLATED, kGzipWindowBits, 8, strategy) != Z_OK) {
    return Error::New("gzip: cannot start the compressor");
  }
  std::string out;
  // deflateBound gives the worst-case size for this stream's settings, which lets a single deflate
  // call with Z_FINISH complete; it needs the initialised stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: compression failed");
  out.resize(produced);
  return out;
}

Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return Error::New("gzip: cannot start the decompressor");
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so decoding resumes right at the next member and its
      // output is appended.
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  // Input that stops inside a member, or is empty, ends in Z_BUF_ERROR because inflate can make no
  // progress.
  if (rc != Z_STREAM_END) return Error::New(rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid header");
  return out;
}

}  // namespace tq::api_client
