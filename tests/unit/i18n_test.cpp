/*
 * Checks how the interface language is parsed, detected, chosen and applied to label texts. Four
 * table-driven tests feed one function each, with plain values or scoped environment variables,
 * and the last two exercise the per-label text cache. EDITOR_LANGUAGE is shared by the whole
 * process, so the test that stores into it saves the old number first and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "i18n/language.h"
#include "lib/states.h"
#include "support/test_env.h"

using namespace zanfo;
using namespace zanfo::i18n;

// Only the part before the first "-" or "_" counts, in either case and with spaces around it
// ignored, Unicode ones included. So "it-" is Italian, while "zh-Hant-IT" is judged by "zh" and
// refused. A byte order mark is not a space and spoils the code.
TEST(UiLanguage, ParseLanguageCode) {
  struct Case {
    std::string text;
    std::optional<UiLanguage> lang;
  } cases[] = {
      {"EN-us", EN},        {" de_DE ", DE},   {"fr", FR},          {"it-", IT},
      {"es", ES},           {"\xC2\xA0" "en\xE2\x80\x83", EN},       {"\tIT\n", IT},
      {"pt-BR", std::nullopt}, {"english", std::nullopt}, {"e", std::nullopt}, {"", std::nullopt},
      {"zh-Hant-IT", std::nullopt}, {"en us", std::nullopt}, {"\xEF\xBB\xBF" "en", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_language_code(c.text), c.lang) << ::testing::PrintToString(c.text);
}

// An unusable ZANFO_LANG falls through to the system's variables. LANGUAGE is a colon-separated
// list whose first supported entry wins, so "pt_BR:fr_FR:en_US" gives French; English is the last
// resort.
TEST(UiLanguage, DetectFromZanfoLangThenTheSystemLanguages) {
  struct Case {
    std::optional<std::string> zanfo_lang, language, lang;
    UiLanguage expected;
  } cases[] = {
      {"fr", "de_DE", "es_ES.UTF-8", FR},
      {"xx", "es_ES:en_US", std::nullopt, ES},
      {"", std::nullopt, "de_DE.UTF-8", DE},
      {"\xFF", std::nullopt, "it_IT@euro", IT},
      {std::nullopt, "pt_BR:fr_FR:en_US", std::nullopt, FR},
      {std::nullopt, "pt_BR", "C", EN},
      {std::nullopt, std::nullopt, "POSIX", EN},
      {std::nullopt, std::nullopt, std::nullopt, EN},
      {std::nullopt, std::nullopt, "es_MX.UTF-8", ES},
  };
  // Cleared for the whole loop, or the locale of the machine running the tests could decide a
  // case.
  test::ScopedEnv lc_all("LC_ALL", std::nullopt), lc_messages("LC_MESSAGES", std::nullopt);
  for (const auto& c : cases) {
    test::ScopedEnv a("ZANFO_LANG", c.zanfo_lang), b("LANGUAGE", c.language), d("LANG", c.lang);
    EXPECT_EQ(detect_language(), c.expected)
        << c.zanfo_lang.value_or("-") << " " << c.language.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST(UiLanguage, PrecedenceOfZanfoLangChoiceAndDetection) {
  struct Case {
    bool env_set;
    std::uint8_t choice;
    UiLanguage detected, expected;
  } cases[] = {
      {true, 4, FR, FR},   // ZANFO_LANG=fr beats the choice "de"
      {true, 4, ES, ES},   // ZANFO_LANG=xx: the system's languages decide, not "de"
      {false, 1, ES, IT},  // the choice "it" beats the system
      {false, 0, DE, DE},  // "auto" or no choice: detected
      {false, 5, EN, ES},
      {false, 9, FR, FR},  // never stored; read as no choice
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_language(c.env_set, c.choice, c.detected), c.expected)
        << c.env_set << " " << int(c.choice) << " " << int(c.detected);
}

// Pairs are read from the left: in "&&&x" the first two give one "&" and the third is dropped as
// the mark of "x".
TEST(UiLanguage, StripMnemonics) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Sal&va con nome\xE2\x80\xA6", "Salva con nome\xE2\x80\xA6"},
      {"Datei &\xC3\xB6" "ffnen\xE2\x80\xA6", "Datei \xC3\xB6" "ffnen\xE2\x80\xA6"},
      {"A && B", "A & B"},
      {"&&&x", "&x"},
      {"Fine&", "Fine"},
      {"&", ""},
      {"&Salva", "Salva"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_mnemonics(c.in), c.out) << c.in;
}

TEST(UiLanguage, TrFollowsTheChoiceAndKeepsBuiltTexts) {
  // A set ZANFO_LANG outranks the stored choice, so the stores below would have no effect.
  if (lang_env_set()) GTEST_SKIP() << "ZANFO_LANG is set for this process";
  static const Label SAVE{{"&Salva", "&Save", "&Enregistrer", "&Speichern", "&Guardar"}, {}};
  auto saved = EDITOR_LANGUAGE.load();
  EDITOR_LANGUAGE.store(1);  // "it"
  EXPECT_EQ(current_language(), IT);
  const std::string& it = tr(SAVE);
  EXPECT_EQ(it, "Salva");
  EDITOR_LANGUAGE.store(2);  // "en"
  EXPECT_EQ(tr(SAVE), "Save");
  EXPECT_EQ(pick(SAVE.table), "&Save");
  EDITOR_LANGUAGE.store(1);
  EXPECT_EQ(&tr(SAVE), &it);  // the same text, not built anew
  EDITOR_LANGUAGE.store(0);
  EXPECT_EQ(current_language(), detected_language());
  EDITOR_LANGUAGE.store(saved);
}

TEST(UiLanguage, ConcurrentFirstUseBuildsOneText) {
  static const Label QUIT{{"&Esci", "&Quit", "&Quitter", "&Beenden", "&Salir"}, {}};
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed;
  // the joins come before the reads.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &QUIT.cache.get(QUIT.table, DE); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], "Beenden");
}
