#include <gtest/gtest.h>

#include <map>

#include "shell/updater.hpp"
#include "update_signer_support.hpp"

namespace trelk {
namespace {

using test::TestSigner;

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
  std::vector<std::string> fetched;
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

  Updater make(bool package_manager = false) {
    UpdaterConfig config{"https://dl.test/updates/latest.json", release.key_setting(), "0.1.0",
                         "linux-x86_64", package_manager};
    return Updater(
        config,
        [this](const std::string& url, const Progress& p) -> Result<std::string> {
          fetched.push_back(url);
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

TEST(Updater, PackageInstallReportsButNeverReplaces) {
  UpdaterFixture f;
  f.publish("0.2.0", f.payload, f.release.signature(f.payload));
  auto updater = f.make(true);
  auto offer = updater.check();
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer.value(),
            (Json{{"version", "0.2.0"}, {"notes", "Быстрее"}, {"packageManager", true}}));
  EXPECT_EQ(updater.download("0.2.0", {}).error(), kUpdateByPackageManager);
  EXPECT_EQ(updater.install("0.2.0").error(), kUpdateByPackageManager);
  EXPECT_TRUE(f.installed.empty());
  EXPECT_EQ(f.fetched, std::vector<std::string>{"https://dl.test/updates/latest.json"})
      << "a package install downloads nothing";

  f.publish("0.1.0", f.payload, f.release.signature(f.payload));
  EXPECT_EQ(updater.check().value(), Json(nullptr)) << "the running version is not an update";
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
