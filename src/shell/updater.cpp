/*
 * Checks for, downloads, verifies and installs updates. check fetches and parses the manifest and
 * remembers a newer offer; download takes only that offered version and keeps its bytes only once
 * both Ed25519 signatures verify; install hands over only bytes verified for the same version. The
 * offer and the verified bytes are shared between pool threads under mutex_, and each lock covers
 * only copying, never a fetch or an install.
 */
#include "shell/updater.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base64.hpp"

namespace trelk {

namespace {

// A final newline adds no empty line, so "a\nb\n" gives two lines and "a\nb\n\n" gives three; one
// trailing \r is removed from each line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps, so a string shorter than the prefix simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

// Builds the key, the signature (r from the first 32 bytes of `sig`, s from the next 32) and the
// message as libgcrypt S-expressions. Each is owned by a Sexp as soon as it is built, so every
// early return releases what already exists.
bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, const std::uint8_t* sig,
                    std::string_view message) {
  ensure_gcrypt();
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      pk.data()) != 0) {
    return false;
  }
  Sexp key(raw);
  if (gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig, 32, sig + 32) !=
      0) {
    return false;
  }
  Sexp signature(raw);
  if (gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  Sexp data(raw);
  return gcry_pk_verify(signature.get(), data.get(), key.get()) == 0;
}

}  // namespace

Result<UpdateKey> parse_update_key(std::string_view setting) {
  using R = Result<UpdateKey>;
  // The setting is the Base64 of a two-line key file: a comment line, then the Base64 of the key
  // blob.
  auto file = base64_decode(setting);
  if (!file) return R::failure("Ключ обновлений: не Base64");
  auto lines = split_lines(*file);
  if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:")) {
    return R::failure("Ключ обновлений: ожидаются строка комментария и строка ключа");
  }
  auto blob = base64_decode(lines[1]);
  // 42 bytes: the two-byte tag "Ed", an 8-byte key id at offset 2 and the 32-byte public key at
  // offset 10.
  if (!blob || blob->size() != 42 || blob->compare(0, 2, "Ed") != 0) {
    return R::failure("Ключ обновлений: это не ключ Ed25519");
  }
  UpdateKey key;
  std::memcpy(key.id.data(), blob->data() + 2, 8);
  std::memcpy(key.key.data(), blob->data() + 10, 32);
  return key;
}

std::string verify_update_signature(const UpdateKey& key, std::string_view data,
                                    std::string_view signature) {
  std::string text;
  if (starts_with(signature, "untrusted comment:")) {
    text = signature;
  } else if (auto decoded = base64_decode(signature)) {
    text = std::move(*decoded);
  } else {
    return "signature is neither a signature file nor its Base64";
  }
  auto lines = split_lines(text);
  // The lines must be, in order, the untrusted comment, the signature blob, the trusted comment
  // and the signature over it; any lines after these are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: ")) {
    return "signature file is malformed";
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The blob is 74 bytes (tag, 8-byte key id and 64-byte signature); the trusted-comment signature
  // is a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return "signature file is malformed";
  }
  // The tag "ED" means the signature covers the BLAKE2b-512 digest of the data, and "Ed" means it
  // covers the data itself; any other tag is refused.
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return "unknown signature algorithm";
  // The key id must match before any signature is checked.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) {
    return "signed with another key";
  }
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);
  std::string digest;
  std::string_view signed_data = data;
  if (prehashed) {
    ensure_gcrypt();
    digest.resize(64);
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
    signed_data = digest;
  }
  if (!ed25519_verify(key.key, sig_bytes, signed_data)) return "signature does not match";
  // The trusted comment is signed together with the signature, so it cannot be swapped.
  std::string global_message(sig->data() + 10, 64);
  // The signed message is the 64 signature bytes followed by the trusted comment, without its
  // prefix.
  global_message.append(lines[2].substr(std::strlen("trusted comment: ")));
  if (!ed25519_verify(key.key, reinterpret_cast<const std::uint8_t*>(global->data()),
                      global_message)) {
    return "trusted comment does not match";
  }
  // An empty string means success.
  return {};
}

Result<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view platform) {
  using R = Result<UpdateManifest>;
  // Needs a string version and, under platforms, an object for `platform` with string url and
  // signature; notes are optional and dropped if they are not a string.
  auto json = parse_json(std::string(text));
  if (!json || !json->is_object()) return R::failure("manifest is not a JSON object");
  UpdateManifest m;
  auto version = json->find("version");
  if (version == json->end() || !version->is_string()) return R::failure("manifest: no version");
  m.version = version->get<std::string>();
  if (auto notes = json->find("notes"); notes != json->end() && notes->is_string()) {
    m.notes = notes->get<std::string>();
  }
  auto platforms = json->find("platforms");
  if (platforms == json->end() || !platforms->is_object()) {
    return R::failure("manifest: no platforms");
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return R::failure("manifest: nothing for " + std::string(platform));
  }
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return R::failure("manifest: entry without url or signature");
  }
  m.url = url->get<std::string>();
  m.signature = signature->get<std::string>();
  return m;
}

// Returns -1, 0 or 1. A leading v is dropped, everything after the first - or + is cut, and only -
// marks a pre-release. Each dot-separated part counts its leading digits only, so "1.2rc" reads as
// 1.2, and the shorter list is padded with zeros: "v1.2" equals "1.2.0", "1.10" is newer than
// "1.9", "1.2.0-rc1" is older than "1.2", and "1.2+b5" equals "1.2".
int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    auto dash = v.find_first_of("-+");
    const bool pre = dash != std::string_view::npos && v[dash] == '-';
    auto core = v.substr(0, dash);
    std::vector<unsigned long long> parts;
    while (true) {
      auto dot = core.find('.');
      unsigned long long n = 0;
      for (char c : core.substr(0, dot)) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      parts.push_back(n);
      if (dot == std::string_view::npos) break;
      core.remove_prefix(dot + 1);
    }
    return std::pair{parts, pre};
  };
  auto [pa, prea] = split(a);
  auto [pb, preb] = split(b);
  const auto n = std::max(pa.size(), pb.size());
  pa.resize(n);
  pb.resize(n);
  if (pa != pb) return pa < pb ? -1 : 1;
  if (prea != preb) return prea ? -1 : 1;
  return 0;
}

Updater::Updater(UpdaterConfig config, Fetch fetch, InstallBytes install)
    : config_(std::move(config)), fetch_(std::move(fetch)), install_(std::move(install)) {}

Result<Json> Updater::check() {
  auto body = fetch_(config_.endpoint, {});
  // Any fetch or parse failure turns into the same check-failed error.
  if (!body) return Result<Json>::failure(kUpdateCheckFailed);
  auto manifest = parse_update_manifest(body.value(), config_.platform);
  if (!manifest) return Result<Json>::failure(kUpdateCheckFailed);
  // A manifest version equal to or older than the running one answers null: no update.
  if (compare_versions(manifest.value().version, config_.current_version) <= 0) {
    return Json(nullptr);
  }
  Json offer = {{"version", manifest.value().version},
                {"notes", manifest.value().notes ? Json(*manifest.value().notes) : Json(nullptr)}};
  // The offer is marked and not stored, and in this mode download and install refuse every version
  // anyway.
  if (config_.package_manager) {
    offer["packageManager"] = true;
    return offer;
  }
  std::lock_guard lock(mutex_);
  offered_ = std::move(manifest.value());
  return offer;
}

Result<Json> Updater::download(const std::string& version, const Progress& progress) {
  if (config_.package_manager) return Result<Json>::failure(kUpdateByPackageManager);
  std::optional<UpdateManifest> offer;
  {
    std::lock_guard lock(mutex_);
    offer = offered_;
  }
  // Only the version from the last stored offer may be downloaded; each newer check replaces that
  // offer.
  if (!offer || offer->version != version) return Result<Json>::failure(kUpdateNotOffered);
  // The key is parsed on each download, so a bad key setting shows up here with its own message.
  auto key = parse_update_key(config_.public_key);
  if (!key) return Result<Json>::failure(key.error());
  // The fetch runs without the lock; the copy of the offer taken above is the one that gets
  // verified, even if a check replaces the offer meanwhile.
  auto bytes = fetch_(offer->url, progress);
  if (!bytes) return Result<Json>::failure(bytes.error());
  if (!verify_update_signature(key.value(), bytes.value(), offer->signature).empty()) {
    return Result<Json>::failure(kUpdateBadSignature);
  }
  std::lock_guard lock(mutex_);
  verified_version_ = version;
  verified_bytes_ = std::move(bytes.value());
  return Json(nullptr);
}

Result<Json> Updater::install(const std::string& version) {
  if (config_.package_manager) return Result<Json>::failure(kUpdateByPackageManager);
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    // Install needs the very version that the last successful download verified; the bytes are
    // copied so that install_ runs without the lock.
    if (verified_version_ != version) return Result<Json>::failure(kUpdateNotDownloaded);
    bytes = verified_bytes_;
  }
  if (auto failed = install_(bytes); !failed.empty()) return Result<Json>::failure(failed);
  return Json(nullptr);
}

}  // namespace trelk
