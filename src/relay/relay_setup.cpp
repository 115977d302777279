/*
 * Creates and reads the relay's on-disk identity and settings, and builds invite codes from them.
 * init_relay first validates the configuration by passing it through config_json and read_config.
 * It then makes the folders, an X25519 WireGuard key and a self-signed P-256 certificate, skipping
 * each when its file already exists, and finally rewrites relay.json. read_keys and
 * certificate_sha256 read those same files back, so they depend on init_relay having run.
 * invite_code packs the address, ports, token, certificate digest and WireGuard public key into
 * one string. OpenSSL objects are held by unique_ptr with the Freer deleter, so every early return
 * frees them.
 */
#include "relay/relay_setup.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/base64.hpp"
#include "lab_util.hpp"
#include "wg/addressing.hpp"

namespace trelk::relay {
namespace {

namespace fs = std::filesystem;

// Adapts an OpenSSL free function into a unique_ptr deleter, so PkeyPtr, X509Ptr and the BIO
// holders release their object on every return path.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;

// Written with mode 0600 from the start: a key is never readable by others, not
// even for a moment.
bool write_private(const std::string& path, const std::string& text) {
  // The text goes to a sibling temporary file that is then renamed over the target, so the target
  // is replaced in one rename step.
  std::string temp = path + ".tmp";
  // umask 077 makes the new file 0600 as it is created; the previous mask is restored right after
  // because the mask is process-wide.
  mode_t old = umask(077);
  bool ok = static_cast<bool>(std::ofstream(temp, std::ios::binary | std::ios::trunc) << text);
  umask(old);
  // A failed write or rename returns false and leaves the target as it was.
  return ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

// Both X25519 keys are 32 bytes; any other size or a failed call gives an empty string, which
// callers treat as failure. 32 bytes encode to 44 base64 characters.
std::string raw_key_base64(EVP_PKEY* key, bool private_part) {
  unsigned char raw[32];
  size_t size = sizeof(raw);
  int ok = private_part ? EVP_PKEY_get_raw_private_key(key, raw, &size)
                        : EVP_PKEY_get_raw_public_key(key, raw, &size);
  if (ok != 1 || size != 32) return "";
  return base64_encode(std::string_view(reinterpret_cast<const char*>(raw), size));
}

std::string make_wireguard_key(const RelayPaths& paths) {
  // An existing key is kept, so running init again does not change the relay's WireGuard identity.
  if (fs::exists(paths.wireguard_key())) return "";
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  std::string text = key ? raw_key_base64(key.get(), true) : "";
  if (text.empty()) return "cannot make the WireGuard key";
  return write_private(paths.wireguard_key(), text + "\n")
             ? ""
             : "cannot write " + paths.wireguard_key();
}

std::string make_certificate(const RelayPaths& paths, const RelayConfig& config) {
  // Both files must exist to be kept; if either is missing, a new key and certificate replace
  // both, so the pair always matches.
  if (fs::exists(paths.certificate()) && fs::exists(paths.certificate_key())) return "";
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return "cannot make the TLS key";
  // Version value 2 means X.509 v3, which the subject alternative name extension below needs.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
                          std::stoull(lab::random_hex(7), nullptr, 16));
  // notBefore is an hour in the past, so a client whose clock runs up to an hour behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("trelk-relay"), -1, -1, 0);
  // Issuer equals subject, and the signature below uses the certificate's own key, making it
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  std::string san = "IP:" + config.public_address;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) return "cannot name the certificate";
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return "cannot sign the certificate";

  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> key_pem(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> cert_pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(cert_pem.get(), cert.get());
  // Copies a memory BIO's buffer into a string, using the length from BIO_get_mem_data because the
  // buffer is not NUL-terminated.
  auto text_of = [](BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  // The private key goes through the 0600 writer; the certificate uses the shared atomic writer.
  if (!write_private(paths.certificate_key(), text_of(key_pem.get())) ||
      !lab::write_text_file_atomic(paths.certificate(), text_of(cert_pem.get()))) {
    return "cannot write the certificate";
  }
  return "";
}

bool valid_subnet(const std::string& subnet) {
  auto address = parse_dotted(subnet + ".0");
  return address && !is_public_ipv4(*address) && std::count(subnet.begin(), subnet.end(), '.') == 2;
}

bool valid_interface(const std::string& name) {
  // 15 characters is the longest Linux interface name, since the kernel's 16-byte name buffer also
  // holds a terminating NUL.
  return !name.empty() && name.size() <= 15 &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
             std::string::npos;
}

}  // namespace

std::optional<RelayConfig> read_config(const Json& json, std::string& error) {
  RelayConfig c;
  // A missing optional key leaves the RelayConfig default in place; a present key that is not a
  // string always fails.
  auto text = [&](const char* key, std::string& out, bool required) {
    auto it = json.find(key);
    if (it == json.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto port = [&](const char* key, int& out) {
    auto it = json.find(key);
    if (it == json.end()) return true;
    // Only whole numbers from 1 to 65535 pass; a missing port keeps its default of 51820.
    if (!it->is_number_integer() || *it < 1 || *it > 65535) return false;
    out = it->get<int>();
    return true;
  };
  if (!json.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  // The checks run in this order and stop at the first failure, so the message names the first bad
  // field. Defaults are checked too, so an absent interface or subnet passes because the default
  // values are valid.
  if (!text("publicAddress", c.public_address, true) || !parse_dotted(c.public_address)) {
    error = "publicAddress must be a dotted IPv4 address";
  } else if (!port("port", c.port) || !port("apiPort", c.api_port)) {
    error = "port and apiPort must be 1 to 65535";
  } else if (!text("interface", c.interface_name, false) || !valid_interface(c.interface_name)) {
    error = "interface must be 1 to 15 letters, digits, '-' or '_'";
  } else if (!text("subnet", c.subnet, false) || !valid_subnet(c.subnet)) {
    error = "subnet must be the first three parts of a private /24 (\"10.66.0\")";
  } else if (!text("probeTarget", c.probe_target, false) ||
             (!c.probe_target.empty() && !parse_dotted(c.probe_target))) {
    error = "probeTarget must be a dotted IPv4 address";
  } else {
    return c;
  }
  return std::nullopt;
}

Json config_json(const RelayConfig& c) {
  return Json{
      {"publicAddress", c.public_address}, {"port", c.port},     {"apiPort", c.api_port},
      {"interface", c.interface_name},     {"subnet", c.subnet}, {"probeTarget", c.probe_target}};
}

std::string init_relay(const RelayPaths& paths, const RelayConfig& config) {
  std::string error;
  // Round-tripping through config_json makes a struct built in code pass the same checks as a
  // parsed relay.json.
  if (!read_config(config_json(config), error)) return error;
  std::error_code ec;
  fs::create_directories(paths.config, ec);
  fs::create_directories(paths.state, ec);
  if (ec) return "cannot create the folders: " + ec.message();
  // The state folder, which holds the database, is narrowed to owner-only access; a failure of
  // this step is not reported.
  fs::permissions(paths.state, fs::perms::owner_all, ec);
  if (auto why = make_wireguard_key(paths); !why.empty()) return why;
  if (auto why = make_certificate(paths, config); !why.empty()) return why;
  // Unlike the key and certificate, relay.json is rewritten on every init, so changed settings
  // take effect while the identity stays.
  if (!lab::write_text_file_atomic(paths.config_file(), config_json(config).dump(2) + "\n")) {
    return "cannot write " + paths.config_file();
  }
  return "";
}

std::optional<RelayKeys> read_keys(const RelayPaths& paths) {
  auto text = lab::read_text_file(paths.wireguard_key());
  if (!text) return std::nullopt;
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  auto raw = decode_key(*text);
  if (!raw) return std::nullopt;
  // The public key is not stored; it is derived again from the private key on each read.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw->data(), raw->size()));
  if (!key) return std::nullopt;
  return RelayKeys{*text, raw_key_base64(key.get(), false)};
}

std::optional<std::string> certificate_sha256(const std::string& pem_path) {
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> bio(BIO_new_file(pem_path.c_str(), "r"));
  if (!bio) return std::nullopt;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1) return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two lowercase hex digits, high nibble first: 0x3a gives "3a";
  // SHA-256's 32 bytes give 64 characters.
  for (unsigned int i = 0; i < size; ++i) out += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  return out;
}

std::string new_token() {
  return lab::random_hex(32);
}

std::string token_digest(const std::string& token) {
  return lab::sha256_hex(token);
}

bool valid_invite_name(const std::string& name) {
  return !name.empty() && name.size() <= 32 &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
             std::string::npos;
}

std::string invite_code(const std::string& name, const RelayConfig& config,
                        const std::string& token, const std::string& sha256,
                        const std::string& public_key) {
  Json invite{{"v", 1},
              {"name", name},
              {"agent", "https://" + config.public_address + ":" + std::to_string(config.api_port)},
              {"token", token},
              {"sha256", sha256},
              {"publicKey", public_key},
              {"endpoint", config.public_address + ":" + std::to_string(config.port)}};
  std::string code = base64_encode(to_text(invite));
  // Maps standard base64 to the URL-safe alphabet and drops '=' padding, so after the prefix the
  // code holds only letters, digits, '-' and '_'.
  for (char& c : code) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!code.empty() && code.back() == '=') code.pop_back();
  return "trelk-node:" + code;
}

}  // namespace trelk::relay
