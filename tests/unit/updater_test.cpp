#include <gcrypt.h>
#include <gtest/gtest.h>

#include <map>

#include "shell/updater.hpp"

namespace trelk {
namespace {

std::string b64(const std::string& in) {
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

std::string token_bytes(gcry_sexp_t sexp, const char* name) {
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

TEST(UpdateKey, ReadsTheTwoLineKeyFile) {
  TestSigner signer('k');
  EXPECT_EQ(signer.key_setting().size(), 152u);
  auto key = parse_update_key(signer.key_setting());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::string(key.value().key.begin(), key.value().key.end()), signer.pk);

  for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_update_key(bad));
  }
}

struct UpdaterFixture {
  TestSigner release{'r'};
  TestSigner other{'o'};
  std::string payload = std::string(
      "\x7f"
      "ELF new trelk build",
      20);
  std::map<std::string, std::string> server;
  std::vector<std::string> installed;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  void publish(const std::string& version, const std::string& file, const std::string& sig) {
    server["https://dl.test/updates/latest.json"] =
        Json{{"version", version},
             {"notes", "Быстрее"},
             {"platforms",
              {{"linux-x86_64", {{"url", "https://dl.test/trelk"}, {"signature", sig}}}}}}
            .dump();
    server["https://dl.test/trelk"] = file;
  }

  Updater make() {
    UpdaterConfig config{"https://dl.test/updates/latest.json", release.key_setting(), "0.1.0",
                         "linux-x86_64"};
    return Updater(
        config,
        [this](const std::string& url, const Progress& p) -> Result<std::string> {
          auto it = server.find(url);
          if (it == server.end()) return Result<std::string>::failure("404");
          if (p) p(it->second.size(), it->second.size());
          return it->second;
        },
        [this](const std::string& bytes) {
          installed.push_back(bytes);
          return std::string();
        });
  }
};

TEST(Updater, InstallsOnlyWhatTheReleaseKeySigned) {
  struct Case {
    const char* name;
    std::function<void(UpdaterFixture&)> publish;
    bool installs;
  };
  const Case cases[] = {
      {"signed with the release key",
       [](UpdaterFixture& f) { f.publish("0.2.0", f.payload, f.release.signature(f.payload)); },
       true},
      {"file changed after signing",
       [](UpdaterFixture& f) {
         f.publish("0.2.0", f.payload + "!", f.release.signature(f.payload));
       },
       false},
      {"signed by another key",
       [](UpdaterFixture& f) { f.publish("0.2.0", f.payload, f.other.signature(f.payload)); },
       false},
      {"another key posing under the release key's id",
       [](UpdaterFixture& f) {
         f.other.id = f.release.id;
         f.publish("0.2.0", f.payload, f.other.signature(f.payload));
       },
       false},
      {"garbage signature", [](UpdaterFixture& f) { f.publish("0.2.0", f.payload, "AAAA"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    c.publish(f);
    auto updater = f.make();
    auto offer = updater.check();
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer.value(), (Json{{"version", "0.2.0"}, {"notes", "Быстрее"}}));
    auto downloaded = updater.download("0.2.0", {});
    auto install = updater.install("0.2.0");
    EXPECT_EQ(downloaded.ok(), c.installs);
    EXPECT_EQ(install.ok(), c.installs);
    if (c.installs) {
      EXPECT_EQ(f.installed, std::vector<std::string>{f.payload});
    } else {
      EXPECT_EQ(downloaded.error(), kUpdateBadSignature);
      EXPECT_TRUE(f.installed.empty()) << "an unverified download reached the installer";
    }
  }
}

TEST(Updater, TrustedCommentIsCoveredBySignature) {
  TestSigner signer('t');
  auto key = parse_update_key(signer.key_setting()).value();
  const std::string data = "payload";
  const auto file = signer.signature_file(data, "timestamp:1 file:trelk");
  EXPECT_EQ(verify_update_signature(key, data, file), "");
  auto swapped = file;
  swapped.replace(swapped.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_NE(verify_update_signature(key, data, swapped), "");
}

TEST(Updater, OrderAndVersions) {
  UpdaterFixture f;
  f.publish("0.1.0", f.payload, f.release.signature(f.payload));
  auto updater = f.make();
  auto offer = updater.check();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer.value(), Json(nullptr)) << "the running version is not an update";
  EXPECT_EQ(updater.download("0.1.0", {}).error(), kUpdateNotOffered);
  EXPECT_EQ(updater.install("0.1.0").error(), kUpdateNotDownloaded);

  f.server.clear();
  EXPECT_EQ(updater.check().error(), kUpdateCheckFailed);
}

TEST(CompareVersions, NumericWithPreReleases) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {{"0.2.0", "0.1.0", 1},      {"0.10.0", "0.9.9", 1},
                        {"v1.0.0", "1.0.0", 0},     {"1.0", "1.0.0", 0},
                        {"1.0.0-rc1", "1.0.0", -1}, {"1.0.1-rc1", "1.0.0", 1},
                        {"1.0.0+build", "1.0.0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.want);
    EXPECT_EQ(compare_versions(c.b, c.a), -c.want);
  }
}

}  // namespace
}  // namespace trelk
