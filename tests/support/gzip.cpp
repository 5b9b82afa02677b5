#include "tests/support/gzip.h"

// next_in of a const text without a cast.
#define ZLIB_CONST
#include <zlib.h>

#include <stdexcept>

namespace orbisto::test {

std::string Gzip(std::string_view pText) {
  z_stream stream{};
  // 16 + 15 window bits: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(pText.size())), '\0');
  stream.next_in = reinterpret_cast<const Bytef*>(pText.data());
  stream.avail_in = static_cast<uInt>(pText.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("deflate did not finish");
  }
  return out;
}

}  // namespace orbisto::test
