/*
 * Computes SHA-256 through OpenSSL's EVP interface: new_context prepares a context for SHA-256,
 * the callers feed it bytes, and finish writes the digest as lower-case hex. Each context lives in
 * a unique_ptr with EVP_MD_CTX_free, so it is released even when a step fails and Error is thrown.
 */
#include "tessaron/base/digest.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "tessaron/base/errors.hpp"

namespace tessaron {
namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Context new_context() {
  Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("the SHA-256 digest failed");
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) throw Error("the SHA-256 digest failed");
  std::string hex;
  hex.reserve(2 * n);
  // Two hex digits per byte, so the 32 bytes of SHA-256 give 64 characters.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Context ctx = new_context();
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) throw Error("the SHA-256 digest failed");
  return finish(ctx.get());
}

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
  Context ctx = new_context();
  // Read in blocks: data files can be larger than one wants in memory twice.
  std::string block(1 << 16, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read stops short of 64 KiB and sets failbit, so gcount, not the block size, says
    // how many bytes arrived.
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got)) != 1) {
      throw Error("the SHA-256 digest failed");
    }
  }
  // bad() separates a read error from the end of the file, which also ends the loop.
  if (in.bad()) throw Error(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
  return finish(ctx.get());
}

}  // namespace tessaron
