#pragma once
// The UI language: detection from ZANFO_LANG and the system's languages, the
// language in use, and the five-language tables with `tr`.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zanfo::i18n {

// Index into every five-language table: it, en, fr, de, es.
using UiLanguage = std::uint8_t;
inline constexpr UiLanguage IT = 0, EN = 1, FR = 2, DE = 3, ES = 4;
inline constexpr UiLanguage DEFAULT_LANGUAGE = EN;
inline constexpr std::array<std::string_view, 5> LANGUAGE_CODES = {"it", "en", "fr", "de", "es"};

// Five texts of one item, in UiLanguage order.
using Texts = std::array<std::string_view, 5>;

// The label of every close button.
inline constexpr Texts CLOSE = {"Chiudi", "Close", "Fermer", "Schließen", "Cerrar"};

// Trimmed, ASCII-lower-cased, cut at the first '-' or '_', then one of the
// five codes exactly; nullopt otherwise.
std::optional<UiLanguage> parse_language_code(std::string_view text);

// From the environment now: a recognised ZANFO_LANG, else the first
// recognised preferred language of the system, else English.
UiLanguage detect_language();

// Once per process: whether ZANFO_LANG is present (any value), and the
// detected language.
bool lang_env_set();
UiLanguage detected_language();

// The precedence of current_language, for given inputs.
UiLanguage choose_language(bool env_set, std::uint8_t editor_language, UiLanguage detected);

// The language in use: a present ZANFO_LANG decides through the detected
// language; else the stored editor-language choice; else the detected one.
UiLanguage current_language();

// The current language's entry of a table.
std::string_view pick(const Texts& texts);

// Drops keyboard-mnemonic markers: "&x" gives "x", "&&" gives "&", a final
// "&" is dropped.
std::string strip_mnemonics(std::string_view text);

// A menu-style label with mnemonic markers and its cache, one text per
// language built on first use and kept for the process.
using LabelTable = Texts;

class LabelCache {
 public:
  const std::string& get(const LabelTable& table, UiLanguage lang) const;

 private:
  mutable std::array<std::once_flag, 5> once_;
  mutable std::array<std::string, 5> text_;
};

struct Label {
  LabelTable table;
  LabelCache cache;
};

// The label in the language in use, mnemonic markers removed.
const std::string& tr(const LabelTable& table, const LabelCache& cache);
const std::string& tr(const Label& label);

}  // namespace zanfo::i18n
