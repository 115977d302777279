#include "link/keypair.hpp"

#include <variant>

#include <gcrypt.h>

#include <array>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "core/base64.hpp"
#include "shell/updater.hpp"

namespace trelk {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = 32;

// Two commands may want the key at once; without the lock both could create one
// and one of them would go on with a key the file no longer holds.
std::mutex g_key_file;

std::string io_error(const std::error_code& ec) {
  return with_code(ec.message(), static_cast<std::uint32_t>(ec.value()));
}

std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::string> read_key(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto bytes = base64_decode(trimmed(text.str()));
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  return bytes;
}

// getrandom on Linux, RtlGenRandom on Windows (the library's random pool would
// gather entropy first, which stalls under Wine).
std::optional<std::string> fresh_key() {
  try {
#ifdef _WIN32
    std::random_device device("rand_s");
#else
    std::random_device device("getentropy");
#endif
    std::string key(kKeyBytes, '\0');
    for (std::size_t i = 0; i < kKeyBytes; i += 4) {
      std::uint32_t word = device();
      for (std::size_t k = 0; k < 4; ++k) key[i + k] = static_cast<char>(word >> (8 * k));
    }
    return key;
  } catch (...) {
    return std::nullopt;
  }
}

// Owner-only before the key goes in, and whole or not at all: the text is written
// to a file of its own and then renamed over "wg.key".
Result<std::monostate> write_key(const fs::path& folder, const std::string& text) {
  using R = Result<std::monostate>;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return R::failure(io_error(ec));
  const fs::path temp = folder / (std::string(kKeyFile) + ".new");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return R::failure(io_error(std::error_code(errno, std::generic_category())));
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    if (ec) return R::failure(io_error(ec));
    out << text;
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return R::failure(io_error(std::make_error_code(std::errc::io_error)));
    }
  }
  fs::rename(temp, folder / kKeyFile, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return R::failure(io_error(ec));
  }
  return std::monostate{};
}

}  // namespace

std::optional<std::string> x25519_public(const std::string& private_key) {
  if (private_key.size() != kKeyBytes) return std::nullopt;
  std::array<unsigned char, kKeyBytes> scalar{}, base{}, out{};
  for (std::size_t i = 0; i < kKeyBytes; ++i)
    scalar[i] = static_cast<unsigned char>(private_key[i]);
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  base[0] = 9;
  ensure_gcrypt();
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), base.data()) != 0) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

Result<KeyPair> load_keypair(const fs::path& folder) {
  using R = Result<KeyPair>;
  std::lock_guard lock(g_key_file);
  auto key = read_key(folder / kKeyFile);
  if (!key) {
    key = fresh_key();
    if (!key) return R::failure("Нет источника случайных чисел");
    auto written = write_key(folder, base64_encode(*key));
    if (!written) return R::failure(written.error());
  }
  auto pub = x25519_public(*key);
  if (!pub) return R::failure("Не удалось вычислить открытый ключ");
  return KeyPair{base64_encode(*key), base64_encode(*pub)};
}

}  // namespace trelk
