/*
 * Keeps one SettingsDocument in memory behind a mutex. The getters read typed values from it. The
 * setters change it and then, through changed(), either rewrite the whole file at once or, while a
 * Batch is open, only mark it dirty. The file is read only by the constructor. dirty_ stays set
 * after a failed write, so a later set, flush or batch end tries again. writable_ is cleared only
 * when an existing file could not be read.
 */
#include "platform/SettingsStore.h"

#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <utility>

namespace cv {

namespace {

// bit_cast gives the bytes in memory order and the stored values are little-endian byte strings,
// so other machines are refused at build time.
static_assert(std::endian::native == std::endian::little,
              "binary settings are stored in little-endian memory order");

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::filesystem::path HomeDirectory() {
  if (const char* home = NonEmptyEnv("HOME")) {
    return home;
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
    return entry->pw_dir;
  }
  return "/tmp";
}

}  // namespace

SettingsStore::SettingsStore() = default;

SettingsStore::SettingsStore(std::filesystem::path file) : file_(std::move(file)) {
  FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a missing file gives a fresh, writable store; any other open error falls through with
  // read_ok false and blocks writing.
  if (!fd.valid() && errno == ENOENT) {
    return;  // a fresh store
  }
  std::string text;
  bool read_ok = fd.valid();
  char buffer[16384];
  while (read_ok) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried, and zero bytes means end of file.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      read_ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!read_ok) {
    writable_ = false;
    load_error_ = "cannot read " + file_.string() + ": " + std::strerror(errno);
    return;
  }
  document_ = SettingsDocument::Parse(text);
}

std::filesystem::path SettingsStore::ResolvePath(std::optional<std::string_view> config_option) {
  std::filesystem::path path;
  if (config_option && !config_option->empty()) {
    path = std::filesystem::path(*config_option);
  } else if (const char* from_env = NonEmptyEnv("CALLVANE_CONFIG")) {
    path = from_env;
  } else {
    const char* config_home = NonEmptyEnv("XDG_CONFIG_HOME");
    // Relative values are invalid by the XDG rules and are ignored.
    const std::filesystem::path base = config_home != nullptr && config_home[0] == '/'
                                           ? std::filesystem::path(config_home)
                                           : HomeDirectory() / ".config";
    path = base / "KARVO" / "Callvane.ini";
  }
  if (path.has_parent_path()) {
    std::error_code ignored;
    // create_directories returns true only when it made a folder, so an existing folder keeps its
    // mode, and only the file's own folder is set to 0700. Errors are ignored here, so a write
    // into a missing folder fails later.
    if (std::filesystem::create_directories(path.parent_path(), ignored)) {
      std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ignored);
    }
  }
  return path;
}

std::optional<std::string_view> SettingsStore::ConfigOption(std::span<char* const> arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i] != nullptr ? arguments[i] : "";
    // The first match wins, and "--config" as the last argument has no value and is skipped; the
    // returned view points into the argument strings.
    if (argument == "--config" && i + 1 < arguments.size() && arguments[i + 1] != nullptr) {
      return std::string_view(arguments[i + 1]);
    }
    if (argument.starts_with("--config=")) {
      return argument.substr(9);
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> SettingsStore::getInt(std::string_view section,
                                                  std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* value = document_.find(section, key);
  if (const auto* number = value != nullptr ? std::get_if<std::int32_t>(value) : nullptr) {
    return *number;
  }
  return std::nullopt;
}

std::optional<std::string> SettingsStore::getString(std::string_view section,
                                                    std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* value = document_.find(section, key);
  if (const auto* text = value != nullptr ? std::get_if<std::string>(value) : nullptr) {
    return *text;
  }
  return std::nullopt;
}

std::optional<SettingsBinary> SettingsStore::getBinary(std::string_view section,
                                                       std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* value = document_.find(section, key);
  const auto* bytes = value != nullptr ? std::get_if<std::vector<std::uint8_t>>(value) : nullptr;
  if (bytes == nullptr || bytes->size() != SettingsBinary().size()) {
    return std::nullopt;
  }
  SettingsBinary binary;
  std::copy(bytes->begin(), bytes->end(), binary.begin());
  return binary;
}

bool SettingsStore::contains(std::string_view section, std::string_view key) const {
  std::lock_guard lock(mutex_);
  return document_.find(section, key) != nullptr;
}

bool SettingsStore::setInt(std::string_view section, std::string_view key, std::int32_t value) {
  return setValue(section, key, SettingsValue(value));
}

bool SettingsStore::setString(std::string_view section, std::string_view key,
                              std::string_view value) {
  return setValue(section, key, SettingsValue(std::string(value)));
}

bool SettingsStore::setBinary(std::string_view section, std::string_view key,
                              const SettingsBinary& value) {
  return setValue(section, key,
                  SettingsValue(std::vector<std::uint8_t>(value.begin(), value.end())));
}

bool SettingsStore::setValue(std::string_view section, std::string_view key, SettingsValue value) {
  std::lock_guard lock(mutex_);
  const auto* current = document_.find(section, key);
  // An unchanged value skips the write unless a change is still pending, as after a failed write;
  // then the same set retries the file.
  if (current != nullptr && *current == value && !dirty_) {
    return writable_;  // nothing to write
  }
  if (!document_.set(section, key, std::move(value))) {
    return false;
  }
  return changed();
}

bool SettingsStore::remove(std::string_view section, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!document_.remove(section, key)) {
    return false;
  }
  return changed();
}

bool SettingsStore::changed() {
  dirty_ = true;
  // Inside a Batch the write waits, and writable_ predicts whether it can succeed.
  if (batch_depth_ > 0) {
    return writable_;
  }
  return writeFile();
}

bool SettingsStore::flush() {
  std::lock_guard lock(mutex_);
  return !dirty_ || writeFile();
}

std::string SettingsStore::text() const {
  std::lock_guard lock(mutex_);
  return document_.format();
}

// Holds the mutex only to count, so other threads can set values while the batch lives, and their
// writes are deferred as well.
SettingsStore::Batch::Batch(SettingsStore& store) : store_(store) {
  std::lock_guard lock(store_.mutex_);
  ++store_.batch_depth_;
}

SettingsStore::Batch::~Batch() {
  std::lock_guard lock(store_.mutex_);
  // Only the outermost batch writes; if that write fails, dirty_ stays set for a later flush or
  // set.
  if (--store_.batch_depth_ == 0 && store_.dirty_) {
    store_.writeFile();
  }
}

bool SettingsStore::writeFile() {
  // A memory-only store has nowhere to write, so the change counts as saved.
  if (file_.empty()) {
    dirty_ = false;
    return true;
  }
  if (!writable_) {
    return false;
  }
  const std::filesystem::path folder =
      file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  std::string temp_name = (folder / (file_.filename().string() + ".XXXXXX")).string();
  // The temporary file sits in the target folder so that rename stays within one file system and
  // replaces the old file in one step.
  FileDescriptor fd(::mkostemp(temp_name.data(), O_CLOEXEC));  // mode 0600
  if (!fd.valid()) {
    return false;
  }
  const std::string text = document_.format();
  // The steps stop at the first failure: fchmod enforces 0600, fsync puts the data on disk before
  // rename makes it the file, and release hands the descriptor to close so it is not closed twice.
  const bool written = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && WriteAll(fd.get(), text) &&
                       ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                       ::rename(temp_name.c_str(), file_.c_str()) == 0;
  if (!written) {
    // Closes the descriptor if close was never reached, then removes the temporary file, leaving
    // the old file untouched.
    fd.reset();
    ::unlink(temp_name.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is synced.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) {
    ::fsync(dir.get());
  }
  dirty_ = false;
  return true;
}

// For example, 1 becomes the bytes 01 00 00 00 00 00 00 00 on a little-endian machine.
SettingsBinary SettingsStore::FromTime(std::int64_t seconds_since_1970) {
  return std::bit_cast<SettingsBinary>(seconds_since_1970);
}

SettingsBinary SettingsStore::FromDouble(double value) {
  return std::bit_cast<SettingsBinary>(value);
}

std::int64_t SettingsStore::ToTime(const SettingsBinary& value) {
  return std::bit_cast<std::int64_t>(value);
}

double SettingsStore::ToDouble(const SettingsBinary& value) { return std::bit_cast<double>(value); }

}  // namespace cv
