#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/url.h"

#ifndef ZANFO_BUNDLE_ID
#define ZANFO_BUNDLE_ID "com.zanfo.pdf"
#endif
#ifndef ZANFO_SITE_URL
#define ZANFO_SITE_URL "https://zanfopdf.app/"
#endif

namespace zanfo::context {

inline constexpr const char* PRODUCT_NAME = "Zanfo PDF";
inline constexpr const char* VERSION = "1.1.56";
inline constexpr const char* BUNDLE_IDENTIFIER = ZANFO_BUNDLE_ID;
// The product website (a build setting), ending with "/".
inline constexpr std::string_view WEBSITE = ZANFO_SITE_URL;
// The same address without its final "/".
inline constexpr std::string_view WEBSITE_NO_SLASH = WEBSITE.substr(0, WEBSITE.size() - (WEBSITE.ends_with('/') ? 1 : 0));

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD].
struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without '-'; empty when none
  std::string build;  // without '+'; empty when none
  bool operator==(const Semver&) const = default;
};

// Numbers without leading zeros; pre-release and build parts are non-empty
// dot-separated identifiers of [0-9A-Za-z-] (numeric pre-release identifiers
// without leading zeros).
std::expected<Semver, std::string> parse_semver(std::string_view text);

// Raw RGBA pixels, row by row.
struct WindowIcon {
  std::uint32_t width = 0, height = 0;
  std::string rgba;  // width * height * 4 bytes
};

// The 32 x 32 product icon drawn in code (4,096 bytes).
WindowIcon default_window_icon();

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Capabilities in force, in order.
  std::vector<std::string> capabilities;
  // The production editor address.
  Url frontend_address;
  // The configuration declares no window: every window is the program's.
  std::vector<std::string> windows;
  std::vector<std::string> bundle_icons;
  std::string linux_rpm_release;
  std::string minimum_macos_version;
  std::string minimum_ios_version;
  // App-scheme pages get the page API object (invoke, dialog, file access,
  // shell, window close).
  bool global_page_api = true;
  std::optional<std::string> content_security_policy;
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Builds the configuration; fails only when the frontend address does not parse.
std::expected<Config, std::string> make_config();
// Fails only when the version does not parse.
std::expected<PackageInfo, std::string> make_package_info();

}  // namespace zanfo::context
