#pragma once

#include <osipparser2/osip_parser.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace cv::protocols {

// libosip2 keeps process-wide parser tables that must be set up once before any parse.
// Safe to call from any thread, any number of times.
void initOsipParser();

// The standard reason phrase of a SIP status code; empty when the library knows none.
std::string_view sipReasonPhrase(int code);

// The value with surrounding quotes removed (osip_dequote), on a copy; empty for none.
std::string osipDequoted(const char* value);

// Owns one libosip2 header structure together with the library's functions for it. One
// object per value: parsing again starts from a fresh structure.
template <typename T>
class OsipParser {
 public:
  using InitFunction = int (*)(T**);
  using ParseFunction = int (*)(T*, const char*);
  using FreeFunction = void (*)(T*);

  OsipParser(std::string_view name, InitFunction init, ParseFunction parse, FreeFunction free)
      : name_(name), init_(init), parse_(parse), free_(free) {
    initOsipParser();
    allocate();
  }

  ~OsipParser() { release(); }

  OsipParser(const OsipParser&) = delete;
  OsipParser& operator=(const OsipParser&) = delete;

  OsipParser(OsipParser&& other) noexcept
      : name_(other.name_),
        init_(other.init_),
        parse_(other.parse_),
        free_(other.free_),
        data_(std::exchange(other.data_, nullptr)),
        parsed_(std::exchange(other.parsed_, false)) {}

  OsipParser& operator=(OsipParser&& other) noexcept {
    if (this != &other) {
      release();
      name_ = other.name_;
      init_ = other.init_;
      parse_ = other.parse_;
      free_ = other.free_;
      data_ = std::exchange(other.data_, nullptr);
      parsed_ = std::exchange(other.parsed_, false);
    }
    return *this;
  }

  // Parses a NUL-terminated header value. A missing value (nullptr) fails like a bad
  // parameter: some of the library's parse functions would dereference it.
  void parse(const char* value) {
    if (parsed_ || data_ == nullptr) {
      release();
      allocate();
    }
    parsed_ = true;
    const int code = value == nullptr ? OSIP_BADPARAMETER : parse_(data_, value);
    if (code != 0) {
      throw std::runtime_error("[ERR] SIP parse error of " + std::string(name_) +
                               " header. Error code: " + std::to_string(code));
    }
  }

  T* get() const { return data_; }
  T* operator->() const { return data_; }
  std::string_view name() const { return name_; }

 private:
  void allocate() {
    const int code = init_(&data_);
    if (code != 0) {
      data_ = nullptr;
      throw std::runtime_error("Could not allocate space for SIP " + std::string(name_) +
                               " object. Error code: " + std::to_string(code));
    }
  }

  void release() noexcept {
    if (data_ != nullptr) {
      free_(data_);
      data_ = nullptr;
    }
    parsed_ = false;
  }

  std::string_view name_;
  InitFunction init_;
  ParseFunction parse_;
  FreeFunction free_;
  T* data_ = nullptr;
  bool parsed_ = false;
};

class OsipAuthorization : public OsipParser<osip_authorization_t> {
 public:
  OsipAuthorization()
      : OsipParser("Authorization", &osip_authorization_init, &osip_authorization_parse,
                   &osip_authorization_free) {}
};

class OsipFrom : public OsipParser<osip_from_t> {
 public:
  OsipFrom() : OsipParser("From", &osip_from_init, &osip_from_parse, &osip_from_free) {}
};

// To has the shape of From; the library's To functions are the From ones.
class OsipTo : public OsipParser<osip_to_t> {
 public:
  OsipTo() : OsipParser("To", &osip_to_init, &osip_to_parse, &osip_to_free) {}
};

class OsipCallId : public OsipParser<osip_call_id_t> {
 public:
  OsipCallId()
      : OsipParser("Call-ID", &osip_call_id_init, &osip_call_id_parse, &osip_call_id_free) {}
};

}  // namespace cv::protocols
