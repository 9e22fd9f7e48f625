#include <gtest/gtest.h>

#include "gravelin/messages.h"

namespace gravelin {
namespace {

TEST(Messages, EveryMessageExistsInAllThreeLanguages) {
    // The list leaves out 4 and 8, so the numbering has gaps. A message added to the table must be
    // added here by hand, or a missing translation goes unnoticed.
    for (unsigned id : {1u, 2u, 3u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u})
        for (unsigned offset : {0u, french_offset, german_offset})
            EXPECT_TRUE(program_string(id + offset)) << id + offset;
    EXPECT_EQ(*program_string(1000), L"*** START OF FRENCH STRINGS ***");
    EXPECT_EQ(*program_string(2000), L"*** START OF GERMAN STRINGS ***");
    EXPECT_FALSE(program_string(4));
    EXPECT_FALSE(program_string(19));
}

TEST(Messages, LanguageFollowsThePrimaryLanguage) {
    struct Case {
        LangId language;
        unsigned offset;
    };
    const Case cases[] = {{0x0409, 0},    {0x0809, 0},    {0x040C, 1000}, {0x0C0C, 1000},
                          {0x0407, 2000}, {0x0807, 2000}, {0x0410, 0},    {0x0000, 0}};
    for (const auto& c : cases) EXPECT_EQ(language_offset(c.language), c.offset) << std::hex << c.language;
}

TEST(Messages, KeyboardKinds) {
    EXPECT_FALSE(has_qwerty_keyboard(1));
    EXPECT_TRUE(has_qwerty_keyboard(2));
    EXPECT_FALSE(has_qwerty_keyboard(3));
    EXPECT_TRUE(has_qwerty_keyboard(4));
}

TEST(Messages, FillingEscapeNameAndArgument) {
    struct Case {
        const wchar_t* text;
        const wchar_t* argument;
        const wchar_t* expected;
    };
    // Each placeholder is replaced once, so a second %Esc or %s stays in the text. In %%s the
    // match starts at the second percent sign, which leaves %t. The inserted argument is not
    // scanned again, as 100%s done shows.
    const Case cases[] = {
        {L"To start the installation, press ENTER.  To cancel, press %Esc.", L"T",
         L"To start the installation, press ENTER.  To cancel, press ESCAPE."},
        {L"Welcome to %s installation", L"Notes", L"Welcome to Notes installation"},
        {L"%Esc then %Esc", L"", L"ESCAPE then %Esc"},
        {L"%s and %s", L"a", L"a and %s"},
        // Package texts are not formats: other directives stay as written.
        {L"%d %n %x %%s", L"t", L"%d %n %x %t"},
        {L"plain", L"t", L"plain"},
        {L"%s", L"100%s done", L"100%s done"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_message(c.text, L"ESCAPE", c.argument), c.expected) << c.text;
}

TEST(Messages, GermanAndFrenchTexts) {
    EXPECT_EQ(fill_message(*program_string(2001), *program_string(2013), L"Notizen"),
              L"Willkommen bei der Installation von Notizen");
    EXPECT_EQ(fill_message(*program_string(2002), *program_string(2013), L"Notizen"),
              L"Um die Installation zu starten, drücken Sie ENTER.  Zum Verlassen, drücken Sie LEERTASTE mit E.");
    // Numbers 13 and 14 of a block are alternative names for the %Esc key, so the caller chooses
    // one. This case takes 14, the German ones above take 13.
    EXPECT_EQ(fill_message(*program_string(1010), *program_string(1014), L"a.txt"),
              L"Le fichier a.txt existe déjà et est plus récent que la copie d'installation. Pour écrire pardessus "
              L"le fichier existant, appuyez sur ENTRÉE.  Pour sauter ce fichier, appuyez sur ECHAPPEMENT");
    EXPECT_EQ(*program_string(1013), L"ESPACE avec E");
    EXPECT_EQ(*program_string(2014), L"ESCAPE");
}

}  // namespace
}  // namespace gravelin
