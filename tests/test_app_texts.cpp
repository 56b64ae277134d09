// The numbered message texts and the code-to-text maps of SDO aborts and driver statuses.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/texts.h"
#include "can/frame.h"

namespace {

// All abort codes of CiA 301 that have a text; the first ten with their fixed numbers.
const std::pair<uint32_t, int32_t> kFixedAbortCodes[] = {
    {0x05040001, 401}, {0x06010001, 402}, {0x06010002, 403}, {0x06020000, 404}, {0x06040041, 405},
    {0x06060000, 406}, {0x06090011, 407}, {0x06090030, 408}, {0x08000000, 409}, {0x08000020, 410},
};
const uint32_t kFurtherAbortCodes[] = {
    0x05030000, 0x05040000, 0x05040002, 0x05040003, 0x05040004, 0x05040005, 0x06010000,
    0x06040042, 0x06040043, 0x06040047, 0x06070010, 0x06070012, 0x06070013, 0x06090031,
    0x06090032, 0x06090036, 0x060A0023, 0x08000021, 0x08000022, 0x08000023, 0x08000024,
};

TResourceHandler Handler(int32_t language) {
    TResourceHandler h;
    h.Language = language;
    return h;
}

} // namespace

TEST(Texts, LanguageSelectsTheBlock) {
    const TResourceHandler english = Handler(1);
    const TResourceHandler german = Handler(0);
    EXPECT_EQ(TResourceHandler().Language, 1);
    EXPECT_EQ(english.GetText(0), "Pelmora CANopen");
    EXPECT_EQ(german.GetText(0), "Pelmora CANopen");
    EXPECT_EQ(english.GetText(258), "No pressure transmitter found!");
    EXPECT_EQ(german.GetText(258), "Kein Drucktransmitter ausgewählt!");
    EXPECT_EQ(GetText(kTextNoTransmitter), "No pressure transmitter found!");
    EXPECT_EQ(GetText(kTextCaption), "Pelmora CANopen");
    EXPECT_EQ(german.GetText(422), "CAN Überlauf");
    EXPECT_EQ(english.GetText(436), "Could not create resource");
    EXPECT_EQ(german.GetText(436), "Fehler beim Erzeugung der Ressourcen");
    EXPECT_EQ(TResourceHandler::RowText(3258), "No pressure transmitter found!");
    EXPECT_STREQ(LanguageNames[0], "Deutsch");
    EXPECT_STREQ(LanguageNames[1], "English");
}

TEST(Texts, MissingRowsReadEmpty) {
    for (int32_t language : {0, 1}) {
        const TResourceHandler h = Handler(language);
        EXPECT_EQ(h.GetText(520), "");
        EXPECT_EQ(h.GetText(-1), "");
        EXPECT_EQ(h.GetText(1), "");
        EXPECT_EQ(h.GetText(INT32_MAX), "");
        EXPECT_EQ(h.GetText(INT32_MIN), "");
    }
    EXPECT_EQ(Handler(7).GetText(0), "");
    EXPECT_EQ(TResourceHandler::RowText(520), "");
}

TEST(Texts, CompanyRowIsReadByItsOwnNumber) {
    EXPECT_EQ(TResourceHandler::RowText(kRowCompany), "Vexlor");
    EXPECT_EQ(GetText(kRowCompany), ""); // 12999 does not exist
}

TEST(Texts, AbortTextsOfTheFirstTableReadTheSameInBothLanguages) {
    const char* english[] = {
        "COMMAND_SPECIFIER_NOT VALID",
        "ATTEMPT_TO_READ_A_WRITE_ONLY_OBJECT",
        "ATTEMPT_TO_WRITE_A_READ_ONLY_OBJECT",
        "OBJECT_DOES_NOT_EXIST",
        "OBJECT_CANNOT_BE_MAPPED",
        "ACCESS_FAILED_DUE_TO_HW_ERROR",
        "SUBINDEX_DOES_NOT_EXIST",
        "VALUE_RANGE_OF_PARAMETER_EXCEEDED",
        "GENERAL_ERROR",
        "DATA_CANNOT_BE_STORED",
    };
    for (int i = 0; i < 10; ++i) {
        const auto [code, number] = kFixedAbortCodes[i];
        EXPECT_EQ(SdoAbortTextNumber(code), number);
        EXPECT_EQ(Handler(1).GetText(number), english[i]);
        EXPECT_EQ(Handler(0).GetText(number), english[i]);
    }
}

TEST(Texts, EveryAbortCodeHasItsOwnTextInBothLanguages) {
    std::set<int32_t> numbers;
    std::set<std::string> englishTexts;
    std::set<std::string> germanTexts;
    std::vector<uint32_t> codes(std::begin(kFurtherAbortCodes), std::end(kFurtherAbortCodes));
    for (const auto& [code, number] : kFixedAbortCodes) codes.push_back(code);
    ASSERT_EQ(codes.size(), 31u);
    for (uint32_t code : codes) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        const int32_t number = SdoAbortTextNumber(code);
        ASSERT_GT(number, 0);
        ASSERT_LT(number, 510);
        const std::string english = Handler(1).GetText(number);
        const std::string german = Handler(0).GetText(number);
        EXPECT_FALSE(english.empty());
        EXPECT_FALSE(german.empty());
        EXPECT_NE(english, "NO_ERROR");
        EXPECT_TRUE(numbers.insert(number).second);
        EXPECT_TRUE(englishTexts.insert(english).second) << english;
        EXPECT_TRUE(germanTexts.insert(german).second) << german;
        EXPECT_TRUE(number < 420 || number > 438) << "number " << number << " is a driver status row";
    }
    EXPECT_EQ(Handler(1).GetText(SdoAbortTextNumber(0x05030000)), "TOGGLE_BIT_NOT_ALTERNATED");
}

TEST(Texts, UnknownAbortCodesHaveNoNumber) {
    for (uint32_t code :
         {0u, 1u, 0x05040006u, 0x06020001u, 0x06090033u, 0x08000025u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(SdoAbortTextNumber(code), 0) << std::hex << code;
}

// What a user reads for a driver status: each status word of the driver interface has a text of its own in
// either language, so that two faults never read alike; a combination of bits or an unknown status has none
// (its number is shown then).
TEST(Texts, EachDriverStatusReadsAsItsOwnTextInBothLanguages) {
    const uint32_t statuses[] = {
        CAN_ERR_OK,        CAN_ERR_XMTFULL,   CAN_ERR_OVERRUN,      CAN_ERR_BUSLIGHT,   CAN_ERR_BUSHEAVY,
        CAN_ERR_BUSOFF,    CAN_ERR_QRCVEMPTY, CAN_ERR_QOVERRUN,     CAN_ERR_QXMTFULL,   CAN_ERR_REGTEST,
        CAN_ERR_NOVXD,     CAN_ERR_HWINUSE,   CAN_ERR_NETINUSE,     CAN_ERR_ILLHW,      CAN_ERR_ILLNET,
        CAN_ERR_ILLCLIENT, CAN_ERR_RESOURCE,  CAN_ERR_ILLPARAMTYPE, CAN_ERR_ILLPARAMVAL};
    for (int32_t language : {0, 1}) {
        std::set<std::string> texts;
        for (uint32_t status : statuses) {
            SCOPED_TRACE(testing::Message() << "language " << language << ", status " << std::hex << status);
            const std::string text = Handler(language).GetText(CanErrorTextNumber(status));
            EXPECT_FALSE(text.empty());
            EXPECT_TRUE(texts.insert(text).second) << text << " reads like another status";
        }
    }
    // The faults a user meets most: a bus that is off or gone, a queue that ran over.
    EXPECT_EQ(Handler(1).GetText(CanErrorTextNumber(CAN_ERR_BUSOFF)), "BUSOFF");
    EXPECT_EQ(Handler(1).GetText(CanErrorTextNumber(CAN_ERR_ILLHW)), "Illegal HW-handle");
    EXPECT_EQ(Handler(1).GetText(CanErrorTextNumber(CAN_ERR_QOVERRUN)), "Receive Queue overrun");
    EXPECT_EQ(Handler(1).GetText(CanErrorTextNumber(CAN_ERR_OK)), "No error");
    for (uint32_t status : {CAN_ERR_BUSOFF | CAN_ERR_QRCVEMPTY, CAN_ERR_XMTFULL | CAN_ERR_OVERRUN, 0x0C00u,
                            0x1000u, 0x10000u, 0xFFFFFFFFu})
        EXPECT_EQ(CanErrorTextNumber(status), 0) << std::hex << status;
}
