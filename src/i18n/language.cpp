/*
 * Decides which of the five interface languages is in use and picks texts by it. A present
 * ZANFO_LANG outranks the editor's stored choice, which outranks the system's languages.
 * current_language reads the stored choice on each call, so a change shows at the next lookup,
 * while the detected language is fixed at first use. Menu labels go through the same decision,
 * then through a cache of texts without mnemonic markers.
 */
#include "i18n/language.h"

#include <cstdlib>

#include "lib/states.h"
#include "platform/system.h"
#include "util/text.h"

namespace zanfo::i18n {

std::optional<UiLanguage> parse_language_code(std::string_view text) {
  std::string t(util::trim_white_space(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "de_AT.UTF-8" becomes "de" and matches; "english" has no separator, stays whole and gives
  // nullopt.
  if (auto cut = t.find_first_of("-_"); cut != std::string::npos) t.resize(cut);
  for (std::size_t i = 0; i < LANGUAGE_CODES.size(); ++i)
    if (t == LANGUAGE_CODES[i]) return static_cast<UiLanguage>(i);
  return std::nullopt;
}

UiLanguage detect_language() {
  if (const char* v = std::getenv("ZANFO_LANG"); v && util::is_valid_utf8(v))
    if (auto lang = parse_language_code(v)) return *lang;
  for (const auto& tag : platform::preferred_languages())
    if (auto lang = parse_language_code(tag)) return *lang;
  return DEFAULT_LANGUAGE;
}

bool lang_env_set() {
  static const bool set = std::getenv("ZANFO_LANG") != nullptr;
  return set;
}

UiLanguage detected_language() {
  static const UiLanguage lang = detect_language();
  return lang;
}

UiLanguage choose_language(bool env_set, std::uint8_t editor_language, UiLanguage detected) {
  if (env_set) return detected;
  // The stored choice counts from one: 1 gives IT, 5 gives ES. 0 and values above 5 mean no
  // choice.
  if (editor_language >= 1 && editor_language <= 5) return static_cast<UiLanguage>(editor_language - 1);
  return detected;
}

UiLanguage current_language() {
  // The detected language is computed only when it is needed.
  if (lang_env_set()) return detected_language();
  std::uint8_t choice = EDITOR_LANGUAGE.load(std::memory_order_relaxed);
  // The range is already checked, so DEFAULT_LANGUAGE only fills the parameter and is not what
  // comes back.
  if (choice >= 1 && choice <= 5) return choose_language(false, choice, DEFAULT_LANGUAGE);
  return detected_language();
}

std::string_view pick(const Texts& texts) { return texts[current_language()]; }

std::string strip_mnemonics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    }
    // A lone '&' is dropped; the character after it is copied next turn.
  }
  return out;
}

const std::string& LabelCache::get(const LabelTable& table, UiLanguage lang) const {
  std::size_t i = lang < 5 ? lang : DEFAULT_LANGUAGE;
  // Callers racing for one language wait for the first to finish. The text does not change
  // afterwards, so the returned reference stays valid as long as the cache.
  std::call_once(once_[i], [&] { text_[i] = strip_mnemonics(table[i]); });
  return text_[i];
}

const std::string& tr(const LabelTable& table, const LabelCache& cache) {
  return cache.get(table, current_language());
}

const std::string& tr(const Label& label) { return tr(label.table, label.cache); }

}  // namespace zanfo::i18n
