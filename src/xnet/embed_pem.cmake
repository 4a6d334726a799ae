# Turns a PEM bundle into a C++ source defining tq::xnet::EmbeddedRootCertsPEM().
# Run as: cmake -DIN=<bundle.pem> -DOUT=<file.cc> -P embed_pem.cmake
# The bytes go into an array (not a string literal) so that compilers with
# small literal limits accept the whole bundle.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
if(hex_len EQUAL 0)
  message(FATAL_ERROR "empty certificate bundle ${IN}")
endif()
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} at build time; do not edit.
#include <string_view>

#include \"xnet/netsetup.h\"

namespace tq::xnet {
namespace {
const unsigned char kRootCerts[${size}] = {
${bytes}
};
}  // namespace

std::string_view EmbeddedRootCertsPEM() {
  return std::string_view(reinterpret_cast<const char*>(kRootCerts), sizeof kRootCerts);
}

}  // namespace tq::xnet
")
file(RENAME "${OUT}.tmp" "${OUT}")
