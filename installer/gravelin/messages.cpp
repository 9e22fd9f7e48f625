#include "gravelin/messages.h"

#include <array>

namespace gravelin {

namespace {

struct TableEntry {
    unsigned id;
    const wchar_t* text;
};

// clang-format off
constexpr std::array string_table = {
    TableEntry{1, L"Welcome to %s installation"},
    TableEntry{2, L"To start the installation, press ENTER.  To cancel, press %Esc."},
    TableEntry{3, L"Failed to load the installation zip data. To exit, press ENTER."},
    TableEntry{5, L"%s"},
    TableEntry{6, L"%s. Installation complete."},
    TableEntry{7, L"Warning"},
    TableEntry{9, L"Please reset your ZiruRaror with dots 1 2 and 3 held down until it speaks and then run this installation again."},
    TableEntry{10, L"The file %s already exists and is newer than the installation copy. To copy over the existing file, press ENTER.  To skip this file, press %Esc"},
    TableEntry{11, L"Could not install %s  To exit, press ENTER."},
    TableEntry{12, L"Please reset your ZiruRaror with F D and S held down until it speaks and then run this installation again."},
    TableEntry{13, L"SPACE with E"},
    TableEntry{14, L"ESCAPE"},
    TableEntry{15, L"The ActiveSync Installation program will give the next instruction.  To continue, press ENTER."},
    TableEntry{16, L"There is not enough free disk space to complete this installation. To exit, press ENTER."},
    TableEntry{17, L"To continue, press reset with no keys held down."},
    TableEntry{18, L"To continue, press ENTER."},

    TableEntry{1000, L"*** START OF FRENCH STRINGS ***"},
    TableEntry{1001, L"Bienvenue dans l'installation de %s"},
    TableEntry{1002, L"Pour démarrer l'installation, appuyez sur ENTRÉE.  Pour annuler, appuyez sur %Esc."},
    TableEntry{1003, L"Echec du chargement  des données zip d'installation. Pour quitter, appuyez sur ENTRÉE."},
    TableEntry{1005, L"%s"},
    TableEntry{1006, L"%s. Installation achevée."},
    TableEntry{1007, L"Avertissement"},
    TableEntry{1009, L"Veuillez réinitialiser votre Tessaline en maintenant enfoncés les points 1 2 et 3 jusqu'à ce qu'il parle, puis redémarre à nouveau l'installation."},
    TableEntry{1010, L"Le fichier %s existe déjà et est plus récent que la copie d'installation. Pour écrire pardessus le fichier existant, appuyez sur ENTRÉE.  Pour sauter ce fichier, appuyez sur %Esc"},
    TableEntry{1011, L"Ne pouvait pas installer %s  Pour quitter, appuyez sur ENTRÉE."},
    TableEntry{1012, L"Veuillez réinitialiser votre Tessaline en maintenant enfoncés F D et S jusqu'à ce qu'il parle, puis redémarre à nouveau l'installation."},
    TableEntry{1013, L"ESPACE avec E"},
    TableEntry{1014, L"ECHAPPEMENT"},
    TableEntry{1015, L"Le programme d'installation d'ActiveSync vous donnera les prochaines instructions.  Pour continuer, appuyez sur ENTRÉE."},
    TableEntry{1016, L"Il n'y a pas assez d'espace disponible sur le disque pour achever cette installation. Pour quitter, appuyez sur ENTRÉE."},
    TableEntry{1017, L"Pour continuer, appuyez sur le bouton de réinitialisation 'reset' sans aucune touche maintenue enfoncée."},
    TableEntry{1018, L"Pour continuer, appuyez sur ENTRÉE."},

    TableEntry{2000, L"*** START OF GERMAN STRINGS ***"},
    TableEntry{2001, L"Willkommen bei der Installation von %s"},
    TableEntry{2002, L"Um die Installation zu starten, drücken Sie ENTER.  Zum Verlassen, drücken Sie %Esc."},
    TableEntry{2003, L"Die Daten zur Installation wurden nicht geladen. Zum Verlassen, ENTER drücken."},
    TableEntry{2005, L"%s"},
    TableEntry{2006, L"%s. Installation abgeschlossen."},
    TableEntry{2007, L"Warnung"},
    TableEntry{2009, L"Bitte lösen Sie an Ihrem Mosslantern einen Reset aus, indem Sie die Punkte 1-2-3 gedrückt halten, bis das Gerät spricht und starten Sie die Installation erneut."},
    TableEntry{2010, L"Die Datei %s besteht bereits und ist aktueller als die Installationsdatei. Um die bestehende Datei zu überschreiben, ENTER drücken. Um die Datei zu überspringen, %Esc drücken."},
    TableEntry{2011, L"Installation von %s nicht erfolgt. Zum Verlassen, ENTER drücken."},
    TableEntry{2012, L"Bitte lösen Sie an Ihrem ZiruRaror einen Reset aus, indem Sie F, D und S gedrückt halten, bis das Gerät spricht und starten Sie die Installation erneut."},
    TableEntry{2013, L"LEERTASTE mit E"},
    TableEntry{2014, L"ESCAPE"},
    TableEntry{2015, L"Die nächste Anweisung erhalten Sie vom ActiveSync Installationsprogramm. Um fortzufahren, ENTER drücken."},
    TableEntry{2016, L"Der Speicherplatz reicht nicht aus, um die Installation abzuschließen. Zum Verlassen, ENTER drücken."},
    TableEntry{2017, L"Um fortzufahren, Reset drücken, ohne die Tasten zu halten."},
    TableEntry{2018, L"Um fortzufahren, ENTER drücken."},
};
// clang-format on

constexpr u16 lang_primary_german = 0x07;
constexpr u16 lang_primary_french = 0x0C;

// Changes the text in place, at most once, and leaves it alone when the pattern is absent. The
// match is case-sensitive, so searching for "%s" does not hit the "%Esc" placeholder.
void replace_first(std::wstring& text, std::wstring_view pattern, std::wstring_view with) {
    auto at = text.find(pattern);
    if (at != std::wstring::npos) text.replace(at, pattern.size(), with);
}

}  // namespace

// Searches from the top and returns a copy the caller owns. An id without an entry gives none
// rather than an empty string.
std::optional<std::wstring> program_string(unsigned id) {
    for (const auto& entry : string_table)
        if (entry.id == id) return std::wstring(entry.text);
    return std::nullopt;
}

unsigned language_offset(LangId language) {
    switch (primary_language(language)) {
    case lang_primary_german: return german_offset;
    case lang_primary_french: return french_offset;
    // English serves every other language, so the sum of id and offset still names an existing
    // entry.
    default: return 0;
    }
}

// Any number outside 1 to 4 also gives false and so counts as a braille keyboard.
bool has_qwerty_keyboard(int machine_kind) { return machine_kind == 2 || machine_kind == 4; }

std::wstring fill_message(std::wstring_view text, std::wstring_view escape_name, std::wstring_view argument) {
    std::wstring out(text);
    replace_first(out, L"%Esc", escape_name);
    replace_first(out, L"%s", argument);
    return out;
}

}  // namespace gravelin
