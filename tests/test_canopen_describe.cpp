// The CANopen description of single frames for the trace: a table of frames as the tool, the transmitter and
// other CANopen nodes send them, with their one-line texts and their fields; then the frames of real
// transfers against the simulated transmitter, described one by one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canopen/describe.h"
#include "canopen/protocol.h"
#include "device/framedescribe.h"
#include "device/transmitter.h"
#include "tests/sim_fixture.h"
#include "util/text.h"

namespace {

tCanFrame Frame(const std::string& cansend) {
    const std::optional<tCanFrame> frame = ParseCanSend(cansend);
    if (!frame) ADD_FAILURE() << "no frame: " << cansend;
    return frame.value_or(tCanFrame{});
}

constexpr const char* kDeviceState = "08000022 DATA_CANNOT_BE_TRANSFERRED_OR_STORED_DUE_TO_DEVICE_STATE";

TEST(CanOpenDescription, TextsOfFrames) {
    using S = CanOpenService;
    struct Case {
        const char* frame;
        std::optional<CanOpenService> service;
        uint8_t node;
        std::string text;
    };
    const Case cases[] = {
        // NMT, to one node or to all
        {"000#0105", S::Nmt, 5, "NMT start: node 5"},
        {"000#0205", S::Nmt, 5, "NMT stop: node 5"},
        {"000#8005", S::Nmt, 5, "NMT pre-operational: node 5"},
        {"000#8100", S::Nmt, 0, "NMT reset node: all"},
        {"000#8205", S::Nmt, 5, "NMT reset communication: node 5"},
        {"000#0705", S::Nmt, 5, "NMT command 07: node 5"},
        {"000#81", S::Nmt, 0, "NMT, only 1 of 2 bytes"},
        // SYNC, EMCY, boot-up, heartbeat, node guarding
        {"080#", S::Sync, 0, "SYNC"},
        {"080#03", S::Sync, 0, "SYNC counter 3"},
        {"085#3081110000000000", S::Emcy, 5, "EMCY node 5: error code 8130, error register 11"},
        {"085#0000000000000000", S::Emcy, 5, "EMCY node 5: error code 0000 (error reset), error register 00"},
        {"0FF#1050010102030405", S::Emcy, 127,
         "EMCY node 127: error code 5010, error register 01, manufacturer data 01 02 03 04 05"},
        {"705#00", S::Heartbeat, 5, "boot-up node 5"},
        {"705#05", S::Heartbeat, 5, "heartbeat node 5: operational"},
        {"705#7F", S::Heartbeat, 5, "heartbeat node 5: pre-operational"},
        {"705#84", S::Heartbeat, 5, "heartbeat node 5: stopped"}, // the toggle bit of node guarding
        {"705#R", S::NodeGuarding, 5, "node guarding request node 5"},
        // expedited uploads: the request, then a response of each size
        {"605#4018100300000000", S::SdoRequest, 5,
         "SDO request node 5: initiate upload 1018/03 (identity: revision number)"},
        {"585#4318100302000100", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 1018/03 (identity: revision number), expedited, 4 bytes: "
         "00010002"},
        {"585#4700100094010000", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 1000/00 (device type), expedited, 3 bytes: 000194"},
        {"585#4B171000E8030000", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 1017/00 (producer heartbeat time), expedited, 2 bytes: 03E8"},
        {"585#4FFF200985000000", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 20FF/09 (source address), expedited, 1 byte: 85"},
        {"585#4280200000002041", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 2080/00 (pressure in bar), expedited, size not indicated: "
         "41200000"},
        // segmented upload: the start with and without size, the segment requests and responses
        {"585#4108100028000000", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 1008/00 (manufacturer device name), segmented, 40 bytes"},
        {"585#4008100000000000", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 1008/00 (manufacturer device name), segmented, size not "
         "indicated"},
        {"605#6000000000000000", S::SdoRequest, 5, "SDO request node 5: upload segment, toggle 0"},
        {"605#7000000000000000", S::SdoRequest, 5, "SDO request node 5: upload segment, toggle 1"},
        {"585#0050656C6D6F7261", S::SdoResponse, 5,
         "SDO response node 5: upload segment, toggle 0, 7 bytes: 50 65 6C 6D 6F 72 61"},
        {"585#1561746564290000", S::SdoResponse, 5,
         "SDO response node 5: upload segment, toggle 1, last, 5 bytes: 61 74 65 64 29"},
        {"585#1B6869", S::SdoResponse, 5,
         "SDO response node 5: upload segment, toggle 1, last, 2 bytes: 68 69"},
        // expedited downloads, with and without size, and their confirmation: a 0x20FF write with its name
        {"605#2FFF200985000000", S::SdoRequest, 5,
         "SDO request node 5: initiate download 20FF/09 (source address), expedited, 1 byte: 85"},
        {"605#2BFF204490010000", S::SdoRequest, 5,
         "SDO request node 5: initiate download 20FF/44 (TRR, low byte), expedited, 2 bytes: 0190"},
        {"605#22FF2044C8000000", S::SdoRequest, 5,
         "SDO request node 5: initiate download 20FF/44 (TRR, low byte), expedited, size not indicated: "
         "000000C8"},
        {"585#60FF200900000000", S::SdoResponse, 5,
         "SDO response node 5: initiate download 20FF/09 (source address)"},
        {"605#2FFF20FE01000000", S::SdoRequest, 5,
         "SDO request node 5: initiate download 20FF/FE (configuration byte), expedited, 1 byte: 01"},
        // segmented download
        {"605#2108100014000000", S::SdoRequest, 5,
         "SDO request node 5: initiate download 1008/00 (manufacturer device name), segmented, 20 bytes"},
        {"605#0061626364656667", S::SdoRequest, 5,
         "SDO request node 5: download segment, toggle 0, 7 bytes: 61 62 63 64 65 66 67"},
        {"605#1B68690000000000", S::SdoRequest, 5,
         "SDO request node 5: download segment, toggle 1, last, 2 bytes: 68 69"},
        {"585#2000000000000000", S::SdoResponse, 5, "SDO response node 5: download segment, toggle 0"},
        {"585#3000000000000000", S::SdoResponse, 5, "SDO response node 5: download segment, toggle 1"},
        // aborts from either side, with the code's text where it has one
        {"605#8008100000000405", S::SdoRequest, 5,
         "SDO request node 5: abort 1008/00 (manufacturer device name): 05040000 SDO_PROTOCOL_TIMED_OUT"},
        {"585#8000300000000206", S::SdoResponse, 5,
         "SDO response node 5: abort 3000/00: 06020000 OBJECT_DOES_NOT_EXIST"},
        {"585#8008100000000305", S::SdoResponse, 5,
         "SDO response node 5: abort 1008/00 (manufacturer device name): 05030000 TOGGLE_BIT_NOT_ALTERNATED"},
        {"585#80FF200078563412", S::SdoResponse, 5,
         "SDO response node 5: abort 20FF/00 (configuration byte): 12345678"},
        // the service access: the probe, the steps (their subindices are the access code) and the outcomes
        {"605#4081200000000000", S::SdoRequest, 5,
         "SDO request node 5: initiate upload 2081/00 (service access probe)"},
        {"585#4F81200001000000", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 2081/00 (service access probe), expedited, 1 byte: 01; "
         "service "
         "access open"},
        {"585#8081200022000008", S::SdoResponse, 5,
         std::string("SDO response node 5: abort 2081/00 (service access probe): ") + kDeviceState +
             "; service access closed"},
        {"605#4000205600000000", S::SdoRequest, 5,
         "SDO request node 5: initiate upload 2000/-- (service access step)"},
        {"585#4F00205600000000", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 2000/-- (service access step), expedited, 1 byte: 00"},
        {"585#8000205222000008", S::SdoResponse, 5,
         std::string("SDO response node 5: abort 2000/-- (service access step): ") + kDeviceState +
             "; service access refused"},
        // frames shorter than their command byte says, block transfers, unknown command specifiers
        {"585#4FFF2009", S::SdoResponse, 5,
         "SDO response node 5: initiate upload 20FF/09 (source address), only 4 of 5 bytes"},
        {"585#4F", S::SdoResponse, 5, "SDO response node 5: initiate upload, only 1 of 5 bytes"},
        {"585#00616263", S::SdoResponse, 5, "SDO response node 5: upload segment, only 4 of 8 bytes"},
        {"585#80FF200911", S::SdoResponse, 5,
         "SDO response node 5: abort 20FF/09 (source address), only 5 of 8 bytes"},
        {"585#", S::SdoResponse, 5, "SDO response node 5: no command byte"},
        {"605#C000000000000000", S::SdoRequest, 5, "SDO request node 5: block transfer, command C0"},
        {"605#E000000000000000", S::SdoRequest, 5, "SDO request node 5: command E0"},
        {"67F#4000100000000000", S::SdoRequest, 127,
         "SDO request node 127: initiate upload 1000/00 (device type)"},
        {"5FF#60FF200900000000", S::SdoResponse, 127,
         "SDO response node 127: initiate download 20FF/09 (source address)"},
        // no CANopen: J1939, PDOs, identifiers without a node, other remote requests
        {"18FEEF80#FFFFFF05FFFFFFFF", std::nullopt, 0, ""},
        {"18EEFF85#4523010000800080", std::nullopt, 0, ""},
        {"185#0102030405060708", std::nullopt, 0, ""},
        {"600#4000100000000000", std::nullopt, 0, ""},
        {"580#4300100094010000", std::nullopt, 0, ""},
        {"680#4000100000000000", std::nullopt, 0, ""},
        {"700#00", std::nullopt, 0, ""},
        {"605#R", std::nullopt, 0, ""},
    };
    for (const Case& c : cases) {
        const std::optional<CanOpenDescription> described = DescribeCanOpen(Frame(c.frame));
        ASSERT_EQ(described.has_value(), c.service.has_value()) << c.frame;
        if (!described) continue;
        EXPECT_EQ(TransmitterFrameText(*described), c.text) << c.frame;
        EXPECT_EQ(described->Service, *c.service) << c.frame;
        EXPECT_EQ(described->Node, c.node) << c.frame;
    }
}

TEST(CanOpenDescription, FieldsOfNmtEmcyAndHeartbeat) {
    const auto nmt = DescribeCanOpen(Frame("000#8205"));
    ASSERT_TRUE(nmt);
    EXPECT_EQ(nmt->NmtCommand, nmt::kResetCommunication);
    const auto sync = DescribeCanOpen(Frame("080#03"));
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->SyncCounter, 3);
    const auto emcy = DescribeCanOpen(Frame("085#1050010102030405"));
    ASSERT_TRUE(emcy);
    EXPECT_EQ(emcy->EmcyCode, 0x5010);
    EXPECT_EQ(emcy->ErrorRegister, 0x01);
    EXPECT_EQ(emcy->EmcyData, (std::array<uint8_t, 5>{1, 2, 3, 4, 5}));
    const auto guarded = DescribeCanOpen(Frame("705#84"));
    ASSERT_TRUE(guarded);
    EXPECT_EQ(guarded->State, nmtstate::kStopped);
    const auto bootUp = DescribeCanOpen(Frame("705#00"));
    ASSERT_TRUE(bootUp);
    EXPECT_EQ(bootUp->State, nmtstate::kBootUp);
}

TEST(CanOpenDescription, FieldsOfSdoFrames) {
    using K = SdoKind;
    struct Case {
        const char* frame;
        SdoKind kind;
        bool hasEntry = false;
        uint16_t index = 0;
        uint8_t subindex = 0;
        bool expedited = false;
        bool sized = false;
        uint32_t size = 0;
        bool hasValue = false;
        uint32_t value = 0;
        uint8_t toggle = 0;
        bool last = false;
        std::string bytes = {};
        uint32_t abortCode = 0;
        bool cutShort = false;
    };
    const Case cases[] = {
        {.frame = "605#4018100300000000",
         .kind = K::InitiateUpload,
         .hasEntry = true,
         .index = 0x1018,
         .subindex = 3},
        {.frame = "585#4318100302000100",
         .kind = K::InitiateUpload,
         .hasEntry = true,
         .index = 0x1018,
         .subindex = 3,
         .expedited = true,
         .sized = true,
         .size = 4,
         .hasValue = true,
         .value = 0x00010002},
        {.frame = "585#4FFF200985AABBCC",
         .kind = K::InitiateUpload,
         .hasEntry = true,
         .index = 0x20FF,
         .subindex = 9,
         .expedited = true,
         .sized = true,
         .size = 1,
         .hasValue = true,
         .value = 0x85},
        {.frame = "585#4280200000002041",
         .kind = K::InitiateUpload,
         .hasEntry = true,
         .index = 0x2080,
         .expedited = true,
         .size = 4,
         .hasValue = true,
         .value = 0x41200000},
        {.frame = "585#4108100028000000",
         .kind = K::InitiateUpload,
         .hasEntry = true,
         .index = 0x1008,
         .sized = true,
         .size = 40},
        {.frame = "605#2BFF204490010000",
         .kind = K::InitiateDownload,
         .hasEntry = true,
         .index = 0x20FF,
         .subindex = 68,
         .expedited = true,
         .sized = true,
         .size = 2,
         .hasValue = true,
         .value = 0x0190},
        {.frame = "585#60FF200900000000",
         .kind = K::InitiateDownload,
         .hasEntry = true,
         .index = 0x20FF,
         .subindex = 9},
        {.frame = "605#7000000000000000", .kind = K::UploadSegment, .toggle = 1},
        {.frame = "585#1561746564290000",
         .kind = K::UploadSegment,
         .size = 5,
         .toggle = 1,
         .last = true,
         .bytes = "ated)"},
        {.frame = "605#0061626364656667", .kind = K::DownloadSegment, .size = 7, .bytes = "abcdefg"},
        {.frame = "585#3000000000000000", .kind = K::DownloadSegment, .toggle = 1},
        {.frame = "585#8081200022000008",
         .kind = K::Abort,
         .hasEntry = true,
         .index = 0x2081,
         .abortCode = 0x08000022},
        {.frame = "585#4BFF204490",
         .kind = K::InitiateUpload,
         .hasEntry = true,
         .index = 0x20FF,
         .subindex = 68,
         .cutShort = true},
        {.frame = "605#C000000000000000", .kind = K::Block},
    };
    for (const Case& c : cases) {
        const std::optional<CanOpenDescription> described = DescribeCanOpen(Frame(c.frame));
        ASSERT_TRUE(described) << c.frame;
        const SdoFrameFields& sdo = described->Sdo;
        EXPECT_EQ(sdo.Kind, c.kind) << c.frame;
        EXPECT_EQ(sdo.Command, Frame(c.frame).Data[0]) << c.frame;
        EXPECT_EQ(sdo.HasEntry, c.hasEntry) << c.frame;
        EXPECT_EQ(sdo.Index, c.index) << c.frame;
        EXPECT_EQ(sdo.Subindex, c.subindex) << c.frame;
        EXPECT_EQ(sdo.Expedited, c.expedited) << c.frame;
        EXPECT_EQ(sdo.SizeIndicated, c.sized) << c.frame;
        EXPECT_EQ(sdo.Size, c.size) << c.frame;
        EXPECT_EQ(sdo.HasValue, c.hasValue) << c.frame;
        EXPECT_EQ(sdo.Value, c.value) << c.frame;
        EXPECT_EQ(sdo.Toggle, c.toggle) << c.frame;
        EXPECT_EQ(sdo.Last, c.last) << c.frame;
        EXPECT_EQ(std::string(sdo.Bytes.begin(), sdo.Bytes.begin() + c.bytes.size()), c.bytes) << c.frame;
        EXPECT_EQ(sdo.AbortCode, c.abortCode) << c.frame;
        EXPECT_EQ(described->CutShort(), c.cutShort) << c.frame;
    }
}

// The caller's names come first; without them only the standard entries have names.
TEST(CanOpenDescription, NamesFromTheCaller) {
    const tCanFrame frame = Frame("605#40FF200900000000");
    EXPECT_EQ(DescribeCanOpenText(frame), "SDO request node 5: initiate upload 20FF/09");
    const EntryNamer names = [](uint16_t index, uint8_t subindex) -> std::optional<EntryName> {
        if (index == 0x20FF && subindex == 9) return EntryName{"address"};
        if (index == 0x1018) return EntryName{"ours", true};
        return std::nullopt;
    };
    EXPECT_EQ(DescribeCanOpenText(frame, names), "SDO request node 5: initiate upload 20FF/09 (address)");
    EXPECT_EQ(DescribeCanOpenText(Frame("605#4018100300000000"), names),
              "SDO request node 5: initiate upload 1018/-- (ours)");
    EXPECT_EQ(DescribeCanOpenText(Frame("605#4000100000000000"), names),
              "SDO request node 5: initiate upload 1000/00 (device type)");
    EXPECT_EQ(DescribeCanOpenText(Frame("18FEEF80#FFFFFF05FFFFFFFF"), names), "");
}

// The frames of real transfers between the tool's client and the simulated transmitter, each described by
// itself: the service access with a wrong code, with the right one and when already open; a segmented upload;
// a write.
class DescribedTransfers : public ::testing::Test, public SimOnBus {
protected:
    DescribedTransfers() : SimOnBus("sa=0x85,code=11223344,measure=0") {
        listener = bus->Listen(CanFilter::StandardData(kSdoReplyBase + 5),
                               [this](const TimedFrame& timed) { received.push_back(timed.Frame); });
    }

    // What the requests sent and the responses received since the last call were, in order.
    template <typename Field>
    std::pair<std::vector<Field>, std::vector<Field>> Take(Field (*field)(const CanOpenDescription&)) {
        std::pair<std::vector<Field>, std::vector<Field>> out;
        const auto describe = [&](const tCanFrame& f, std::vector<Field>& into) {
            const std::optional<CanOpenDescription> described = DescribeCanOpen(f);
            ASSERT_TRUE(described) << FormatFrame(f);
            texts.push_back(TransmitterFrameText(*described));
            into.push_back(field(*described));
        };
        for (const tCanFrame& f : sim->SentFrames()) describe(f, out.first);
        for (const tCanFrame& f : received) describe(f, out.second);
        sim->ClearSentFrames();
        received.clear();
        return out;
    }

    SdoClient sdo{*bus, 5};
    std::vector<tCanFrame> received;
    std::vector<std::string> texts;
    Bus::Listener listener;
};

TEST_F(DescribedTransfers, ServiceAccessSteps) {
    using A = ServiceAccessStep;
    const auto access = [](const CanOpenDescription& d) { return ServiceAccessStepOf(d); };
    using Steps = std::vector<A>;

    EXPECT_FALSE(OpenServiceAccess(sdo, {0x11, 0x22, 0x33, 0x45}).Ok());
    auto [requests, responses] = Take<A>(access);
    EXPECT_EQ(requests, (Steps{A::Probe, A::Step, A::Step, A::Step, A::Step}));
    EXPECT_EQ(responses, (Steps{A::Closed, A::StepAnswered, A::StepAnswered, A::StepAnswered, A::Refused}));

    EXPECT_TRUE(OpenServiceAccess(sdo, {0x11, 0x22, 0x33, 0x44}).Ok());
    std::tie(requests, responses) = Take<A>(access);
    EXPECT_EQ(requests, (Steps{A::Probe, A::Step, A::Step, A::Step, A::Step}));
    EXPECT_EQ(responses,
              (Steps{A::Closed, A::StepAnswered, A::StepAnswered, A::StepAnswered, A::StepAnswered}));

    EXPECT_TRUE(OpenServiceAccess(sdo, {0x11, 0x22, 0x33, 0x44}).Ok());
    std::tie(requests, responses) = Take<A>(access);
    EXPECT_EQ(requests, Steps{A::Probe});
    EXPECT_EQ(responses, Steps{A::Open});

    // No text names a step's subindex: the access code stays off the trace.
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find("2000/"), text.find("2000/--")) << text;
        for (const char* step : {"/11", "/22", "/33", "/44", "/45"})
            EXPECT_EQ(text.find(step), std::string::npos);
    }
}

TEST_F(DescribedTransfers, SegmentedUploadAndWrite) {
    const SdoUploadResult up = sdo.ReadAny(0x1008, 0);
    ASSERT_TRUE(up.Ok());
    const auto fields = [](const CanOpenDescription& d) { return d.Sdo; };
    auto [requests, responses] = Take<SdoFrameFields>(fields);
    ASSERT_EQ(requests.size(), responses.size());
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].Kind, SdoKind::InitiateUpload);
    EXPECT_EQ(responses[0].Kind, SdoKind::InitiateUpload);
    EXPECT_FALSE(responses[0].Expedited);
    EXPECT_EQ(responses[0].Size, up.Data.size());
    // The segments alternate their toggle bit from 0, only the last says so, and together they are the value.
    std::string value;
    for (std::size_t k = 1; k < responses.size(); ++k) {
        const uint8_t toggle = static_cast<uint8_t>((k - 1) % 2);
        EXPECT_EQ(requests[k].Kind, SdoKind::UploadSegment);
        EXPECT_EQ(requests[k].Toggle, toggle);
        EXPECT_EQ(responses[k].Kind, SdoKind::UploadSegment);
        EXPECT_EQ(responses[k].Toggle, toggle);
        EXPECT_EQ(responses[k].Last, k + 1 == responses.size());
        value.append(responses[k].Bytes.begin(), responses[k].Bytes.begin() + responses[k].Size);
    }
    EXPECT_EQ(value, std::string(up.Data.begin(), up.Data.end()));

    ASSERT_TRUE(OpenServiceAccess(sdo, {0x11, 0x22, 0x33, 0x44}).Ok());
    Take<SdoFrameFields>(fields);
    texts.clear();
    ASSERT_TRUE(sdo.Write(kConfigObject, cfg::Trr, 0xC8, 1).Ok());
    std::tie(requests, responses) = Take<SdoFrameFields>(fields);
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "SDO request node 5: initiate download 20FF/44 (TRR, low byte), expedited, 1 byte: C8",
                  "SDO response node 5: initiate download 20FF/44 (TRR, low byte)"}));
}

} // namespace
