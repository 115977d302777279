#pragma once
// Signs update downloads in tests as the release tool does (minisign format,
// Ed25519), with keys made from a seed byte.
#include <gcrypt.h>

#include <cstdio>
#include <string>

#include "shell/updater.hpp"

namespace trelk::test {

inline std::string b64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += i + 1 < in.size() ? t[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[n & 63] : '=';
  }
  return out;
}

inline std::string token_bytes(gcry_sexp_t sexp, const char* name) {
  gcry_sexp_t t = gcry_sexp_find_token(sexp, name, 0);
  size_t len = 0;
  const char* data = t ? gcry_sexp_nth_data(t, 1, &len) : nullptr;
  std::string out = data ? std::string(data, len) : std::string();
  gcry_sexp_release(t);
  return out;
}

// A signing key of the release tool's kind, made for the test. The secret is
// derived from the id byte rather than generated: key generation would start
// libgcrypt's entropy gatherer, which can stall for minutes under Wine.
struct TestSigner {
  std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  std::string pk;
  gcry_sexp_t keypair = nullptr;

  explicit TestSigner(char id_byte) {
    ensure_gcrypt();
    id[0] = id_byte;
    unsigned char d[32];
    for (int i = 0; i < 32; ++i) d[i] = static_cast<unsigned char>(id_byte ^ (i * 37));
    gcry_sexp_t secret = nullptr;
    gcry_sexp_build(&secret, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                    32, d);
    gcry_ctx_t ctx = nullptr;
    gcry_mpi_ec_new(&ctx, secret, nullptr);
    gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
    unsigned int bits = 0;
    const void* q_bytes = q ? gcry_mpi_get_opaque(q, &bits) : nullptr;
    if (q_bytes) pk.assign(static_cast<const char*>(q_bytes), bits / 8);
    gcry_sexp_build(&keypair, nullptr,
                    "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                    static_cast<int>(pk.size()), pk.data(), 32, d);
    gcry_mpi_release(q);
    gcry_ctx_release(ctx);
    gcry_sexp_release(secret);
  }
  ~TestSigner() { gcry_sexp_release(keypair); }

  std::string sign_raw(const std::string& message) const {
    gcry_sexp_t priv = gcry_sexp_find_token(keypair, "private-key", 0);
    gcry_sexp_t data = nullptr;
    gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                    static_cast<int>(message.size()), message.data());
    gcry_sexp_t sig = nullptr;
    gcry_pk_sign(&sig, data, priv);
    std::string out = token_bytes(sig, "r") + token_bytes(sig, "s");
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    gcry_sexp_release(priv);
    return out;
  }

  // The key setting: Base64 of the two-line public key file.
  std::string key_setting() const {
    char hex[17];
    for (int i = 0; i < 8; ++i)
      std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>(id[7 - i]));
    return b64("untrusted comment: minisign public key: " + std::string(hex) + "\n" +
               b64("Ed" + id + pk) + "\n");
  }

  // A signature file; prehashed ("ED") like current signing tools.
  std::string signature_file(const std::string& data, const std::string& trusted) const {
    std::string digest(64, '\0');
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
    const std::string sig = sign_raw(digest);
    const std::string global = sign_raw(sig + trusted);
    return "untrusted comment: signature from test key\n" + b64("ED" + id + sig) + "\n" +
           "trusted comment: " + trusted + "\n" + b64(global) + "\n";
  }
  // What the manifest carries: the file's Base64.
  std::string signature(const std::string& data) const {
    return b64(signature_file(data, "timestamp:1"));
  }
};

}  // namespace trelk::test
