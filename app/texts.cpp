/*
 * Turns message numbers and bus error codes into German or English text, all from constant tables
 * built into the program. An error code takes two steps: a code table gives a language-neutral
 * message number, then the text lookup shifts that number into the block of the current language
 * and searches the sorted text table. The language is held by one shared handler object, so a
 * change made there affects later lookups through the free function too. Nothing here throws for
 * an unknown value: a missing code gives 0, a missing row an empty string.
 */
#include "app/texts.h"

#include <algorithm>
#include <iterator>

namespace {

// Text must not be null, because FindRow builds a std::string straight from it.
struct TextRow {
    int32_t Row;
    const char* Text;
};

// The numbered text table, sorted by row: German block 0..509, English block 3000..3509 (row 3000 + n is
// the English form of German row n), and row 9999, the company name.
constexpr TextRow kTextTable[] = {
    // German block.
    {0, "Pelmora CANopen"},
    {258, "Kein Drucktransmitter ausgewählt!"},
    {401, "COMMAND_SPECIFIER_NOT VALID"},
    {402, "ATTEMPT_TO_READ_A_WRITE_ONLY_OBJECT"},
    {403, "ATTEMPT_TO_WRITE_A_READ_ONLY_OBJECT"},
    {404, "OBJECT_DOES_NOT_EXIST"},
    {405, "OBJECT_CANNOT_BE_MAPPED"},
    {406, "ACCESS_FAILED_DUE_TO_HW_ERROR"},
    {407, "SUBINDEX_DOES_NOT_EXIST"},
    {408, "VALUE_RANGE_OF_PARAMETER_EXCEEDED"},
    {409, "GENERAL_ERROR"},
    {410, "DATA_CANNOT_BE_STORED"},
    {420, "Kein Fehler"},
    {421, "TX-Puffer voll"},
    {422, "CAN Überlauf"},
    {423, "BUSLIGHT - Fehlerzähler erreichte 96"},
    {424, "BUSHEAVY - Fehlerzähler erreichte 128"},
    {425, "BUSOFF"},
    {426, "Empfangspuffer ist leer"},
    {427, "Empfangspuffer Überlauf"},
    {428, "Sendepuffer voll"},
    {429, "Registertest fehlgeschlagen"},
    {430, "keine VXD"},
    {431, "Hardware wird bereits verwendet"},
    {432, "Netz wird bereits verwendet"},
    {433, "Ungültiger HW-Handle"},
    {434, "Ungültiger Netz-Handle"},
    {435, "Ungültiger Client-Handle"},
    {436, "Fehler beim Erzeugung der Ressourcen"},
    {437, "Parameter nicht erlaubt"},
    {438, "Ungültiger Wert des Parameters"},
    {440, "Toggle-Bit nicht gewechselt"},
    {441, "Zeitüberschreitung im SDO-Protokoll"},
    {442, "Ungültige Blockgröße"},
    {443, "Ungültige Sequenznummer"},
    {444, "CRC-Fehler"},
    {445, "Kein Speicher mehr frei"},
    {446, "Nicht unterstützter Zugriff auf ein Objekt"},
    {447, "Anzahl und Länge der abzubildenden Objekte überschreiten die PDO-Länge"},
    {448, "Allgemeine Unverträglichkeit der Parameter"},
    {449, "Allgemeine interne Unverträglichkeit im Gerät"},
    {450, "Datentyp passt nicht, Länge des Service-Parameters passt nicht"},
    {451, "Datentyp passt nicht, Länge des Service-Parameters zu groß"},
    {452, "Datentyp passt nicht, Länge des Service-Parameters zu klein"},
    {453, "Geschriebener Parameterwert zu groß"},
    {454, "Geschriebener Parameterwert zu klein"},
    {455, "Maximalwert ist kleiner als Minimalwert"},
    {456, "Ressource nicht verfügbar: SDO-Verbindung"},
    {457, "Daten können wegen lokaler Steuerung nicht übertragen oder gespeichert werden"},
    {458, "Daten können im aktuellen Gerätezustand nicht übertragen oder gespeichert werden"},
    {459,
     "Dynamisches Erzeugen des Objektverzeichnisses fehlgeschlagen oder kein Objektverzeichnis vorhanden"},
    {460, "Keine Daten verfügbar"},

    // English block.
    {3000, "Pelmora CANopen"},
    {3258, "No pressure transmitter found!"},
    {3401, "COMMAND_SPECIFIER_NOT VALID"},
    {3402, "ATTEMPT_TO_READ_A_WRITE_ONLY_OBJECT"},
    {3403, "ATTEMPT_TO_WRITE_A_READ_ONLY_OBJECT"},
    {3404, "OBJECT_DOES_NOT_EXIST"},
    {3405, "OBJECT_CANNOT_BE_MAPPED"},
    {3406, "ACCESS_FAILED_DUE_TO_HW_ERROR"},
    {3407, "SUBINDEX_DOES_NOT_EXIST"},
    {3408, "VALUE_RANGE_OF_PARAMETER_EXCEEDED"},
    {3409, "GENERAL_ERROR"},
    {3410, "DATA_CANNOT_BE_STORED"},
    {3420, "No error"},
    {3421, "TX buffer full"},
    {3422, "CAN Overrun"},
    {3423, "BUSLIGHT - Error counter reaches limit 96"},
    {3424, "BUSHEAVY - Error counter reaches limit 128"},
    {3425, "BUSOFF"},
    {3426, "Receive Queue empty"},
    {3427, "Receive Queue overrun"},
    {3428, "TX queue full"},
    {3429, "Registertest failed"},
    {3430, "No VXD"},
    {3431, "Hardware in use"},
    {3432, "Net in use"},
    {3433, "Illegal HW-handle"},
    {3434, "Illegal Net-handle"},
    {3435, "Illegal client handle"},
    {3436, "Could not create resource"},
    {3437, "Parameter not allowed"},
    {3438, "Invalid parameter value"},
    {3440, "TOGGLE_BIT_NOT_ALTERNATED"},
    {3441, "SDO_PROTOCOL_TIMED_OUT"},
    {3442, "INVALID_BLOCK_SIZE"},
    {3443, "INVALID_SEQUENCE_NUMBER"},
    {3444, "CRC_ERROR"},
    {3445, "OUT_OF_MEMORY"},
    {3446, "UNSUPPORTED_ACCESS_TO_AN_OBJECT"},
    {3447, "NUMBER_AND_LENGTH_OF_OBJECTS_TO_BE_MAPPED_EXCEED_PDO_LENGTH"},
    {3448, "GENERAL_PARAMETER_INCOMPATIBILITY"},
    {3449, "GENERAL_INTERNAL_INCOMPATIBILITY_IN_THE_DEVICE"},
    {3450, "DATA_TYPE_DOES_NOT_MATCH_LENGTH_OF_SERVICE_PARAMETER_DOES_NOT_MATCH"},
    {3451, "DATA_TYPE_DOES_NOT_MATCH_LENGTH_OF_SERVICE_PARAMETER_TOO_HIGH"},
    {3452, "DATA_TYPE_DOES_NOT_MATCH_LENGTH_OF_SERVICE_PARAMETER_TOO_LOW"},
    {3453, "VALUE_OF_PARAMETER_WRITTEN_TOO_HIGH"},
    {3454, "VALUE_OF_PARAMETER_WRITTEN_TOO_LOW"},
    {3455, "MAXIMUM_VALUE_IS_LESS_THAN_MINIMUM_VALUE"},
    {3456, "RESOURCE_NOT_AVAILABLE_SDO_CONNECTION"},
    {3457, "DATA_CANNOT_BE_TRANSFERRED_OR_STORED_DUE_TO_LOCAL_CONTROL"},
    {3458, "DATA_CANNOT_BE_TRANSFERRED_OR_STORED_DUE_TO_DEVICE_STATE"},
    {3459, "OBJECT_DICTIONARY_DYNAMIC_GENERATION_FAILED_OR_NOT_PRESENT"},
    {3460, "NO_DATA_AVAILABLE"},

    // Outside both blocks.
    {kRowCompany, "Vexlor"},
};

// FindRow uses a binary search, which would miss existing rows in an unsorted table, so a row
// inserted in the wrong place stops the build. Equal neighbours pass this check, and the search
// would then return the first of them; keep row numbers unique.
static_assert(std::is_sorted(std::begin(kTextTable), std::end(kTextTable),
                             [](const TextRow& a, const TextRow& b) { return a.Row < b.Row; }),
              "the text table must be sorted by row");

// Number is the row in the German block, which is also the id that GetText expects. English rows
// are not entered here, since GetText adds the offset itself.
struct CodeText {
    uint32_t Code;
    int32_t Number;
};

// SDO abort codes (CiA 301) and their message numbers.
constexpr CodeText kSdoAbortTexts[] = {
    {0x05040001u, 401}, {0x06010001u, 402}, {0x06010002u, 403}, {0x06020000u, 404}, {0x06040041u, 405},
    {0x06060000u, 406}, {0x06090011u, 407}, {0x06090030u, 408}, {0x08000000u, 409}, {0x08000020u, 410},
    {0x05030000u, 440}, {0x05040000u, 441}, {0x05040002u, 442}, {0x05040003u, 443}, {0x05040004u, 444},
    {0x05040005u, 445}, {0x06010000u, 446}, {0x06040042u, 447}, {0x06040043u, 448}, {0x06040047u, 449},
    {0x06070010u, 450}, {0x06070012u, 451}, {0x06070013u, 452}, {0x06090031u, 453}, {0x06090032u, 454},
    {0x06090036u, 455}, {0x060A0023u, 456}, {0x08000021u, 457}, {0x08000022u, 458}, {0x08000023u, 459},
    {0x08000024u, 460},
};

// Driver status values and their message numbers; only these exact values have a text.
constexpr CodeText kCanErrorTexts[] = {
    {0x0000u, 420}, {0x0001u, 421}, {0x0002u, 422}, {0x0004u, 423}, {0x0008u, 424},
    {0x0010u, 425}, {0x0020u, 426}, {0x0040u, 427}, {0x0080u, 428}, {0x0100u, 429},
    {0x0200u, 430}, {0x0400u, 431}, {0x0800u, 432}, {0x1400u, 433}, {0x1800u, 434},
    {0x1C00u, 435}, {0x2000u, 436}, {0x4000u, 437}, {0x8000u, 438},
};

// Takes 64 bits so that the sum formed in TResourceHandler::GetText arrives uncut. The result is a
// copy, independent of the table.
std::string FindRow(int64_t row) {
    // Finds the first row that is not below the wanted one, which need not be the wanted one: 439
    // is absent, so the search stops at 440.
    const auto it = std::lower_bound(std::begin(kTextTable), std::end(kTextTable), row,
                                     [](const TextRow& entry, int64_t wanted) { return entry.Row < wanted; });
    // The end test must come first, as a row above the last entry leaves nothing to dereference.
    if (it == std::end(kTextTable) || it->Row != row) return {};
    return it->Text;
}

// Linear search over the half-open range from first to last, so the code tables need no particular
// order; the SDO table is in fact not sorted by code.
int32_t FindNumber(const CodeText* first, const CodeText* last, uint32_t code) {
    for (const CodeText* entry = first; entry != last; ++entry)
        if (entry->Code == code) return entry->Number;
    // No table entry maps to 0, so it clearly means "no text". Row 0 does exist in the text table,
    // however, so a caller has to test for 0 before passing the number to GetText.
    return 0;
}

} // namespace

// The order must match the factor in TResourceHandler::GetText: index 0 goes with the rows from 0,
// index 1 with those from 3000.
const char* const LanguageNames[2] = {"Deutsch", "English"};

// With Language 0, id 258 reads row 258; with Language 1 it reads row 3258, "No pressure
// transmitter found!". There is no fallback to the other language when the row is absent.
std::string TResourceHandler::GetText(int32_t id) const {
    // Widened so that no id/language pair can overflow; such rows are simply absent.
    return FindRow(static_cast<int64_t>(id) + 3000 * static_cast<int64_t>(Language));
}

// Ignores the language, which suits rows outside both blocks: the company name has no counterpart
// 3000 rows further on.
std::string TResourceHandler::RowText(int32_t row) {
    return FindRow(row);
}

// Created on the first call, exactly once even if several threads arrive together. Later access to
// the object is not locked here.
TResourceHandler& ResourceHandler() {
    static TResourceHandler handler;
    return handler;
}

// Uses the language of the shared handler, not that of any other TResourceHandler object.
std::string GetText(int32_t id) {
    return ResourceHandler().GetText(id);
}

// For example 0x05040000 gives 441, which GetText turns into "Zeitüberschreitung im SDO-Protokoll"
// or, from row 3441, "SDO_PROTOCOL_TIMED_OUT".
int32_t SdoAbortTextNumber(uint32_t code) {
    return FindNumber(std::begin(kSdoAbortTexts), std::end(kSdoAbortTexts), code);
}

// Status 0 is a known value and gives 420, "Kein Fehler", whereas a result of 0 means the status
// is not listed. Combined values are not split: 0x000C gives 0 although 0x0004 and 0x0008 each
// have an entry.
int32_t CanErrorTextNumber(uint32_t status) {
    return FindNumber(std::begin(kCanErrorTexts), std::end(kCanErrorTexts), status);
}
