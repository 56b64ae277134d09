// The simulator program on Qt's virtual bus, and the tool's channel in this process talking to it.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "can/open.h"
#include "can/virtualbus.h"
#include "canopen/sdo.h"
#include "sim/transmitter.h"
#include "tests/child_process.h"
#include "tests/free_port.h"

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

namespace {

// The simulator as a child process; stopped at the end whatever happens, and its end checked: from the
// signal, without a sanitizer report.
class SimProcess {
public:
    ~SimProcess() { StopBySignal(process, "pelmora-j1939-sim"); }

    // Starts it and waits until it says "ready".
    bool Start(const QStringList& args) {
        process.start(QStringLiteral(PELMORA_SIM_EXE), args);
        if (!process.waitForStarted(10000)) return false;
        QByteArray out;
        const auto end = SteadyTime::now() + 20s;
        while (SteadyTime::now() < end && process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
            if (out.contains("ready\n")) return true;
        }
        return false;
    }

    QProcess process;
};

} // namespace

TEST(SimProcess, ToolReadsAndWritesTheSimulatorOverTheVirtualBus) {
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    const std::string busSpec = "virtualcan:tcp://127.0.0.1:" + std::to_string(port) + "/can0";

    SimProcess sim;
    ASSERT_TRUE(
        sim.Start({"--bus", QString::fromStdString(busSpec), "--sa", "0x85", "--code", "A1B2C3D4", "-v"}))
        << sim.process.readAllStandardError().toStdString();

    BusFactory buses(SteadyClock());
    const std::unique_ptr<Bus> bus = buses.Open(BusChoice{busSpec});
    const SdoClient sdo(*bus, 5);

    // The claim answers a request for it.
    {
        const auto claims = bus->Subscribe(CanFilter::Extended(0x18EEFF85, 0x1FFFFFFF));
        ASSERT_EQ(bus->Send(MakeFrame(0x18EAFFFE, MSGTYPE_EXTENDED, {0x00, 0xEE, 0x00})), CAN_ERR_OK);
        tCanFrame claim;
        ASSERT_EQ(claims->Receive(claim, SteadyTime::now() + 5s), CAN_ERR_OK);
        EXPECT_EQ(claim.Len, 8);
        EXPECT_EQ(claim.Data[0], 0x4A); // identity number 0x1234A: its own, from its source address
    }

    // Unlock, read everything, write and read back.
    SdoResult r = sdo.Read(0x2081, 0);
    EXPECT_EQ(r.Result, TransferResult::Abort);
    EXPECT_EQ(r.AbortCode, 0x08000022u);
    for (uint8_t step : {0xA1, 0xB2, 0xC3, 0xD4})
        EXPECT_EQ(sdo.Read(0x2000, step).Result, TransferResult::Ok);
    const std::array<uint8_t, 256> expected = SimTransmitter::DefaultContent(0x85);
    for (int i = 0; i < 256; ++i) {
        r = sdo.Read(0x20FF, static_cast<uint8_t>(i));
        ASSERT_EQ(r.Result, TransferResult::Ok) << i;
        EXPECT_EQ(r.Value, expected[i]) << i;
    }
    EXPECT_EQ(sdo.Write(0x20FF, 0x40, 0x5A).Result, TransferResult::Ok);
    EXPECT_EQ(sdo.Read(0x20FF, 0x40).Value, 0x5Au);
    EXPECT_EQ(sdo.Read(0x1018, 3).Value, 0x00010002u);

    // A reset closes service access again; another node stays silent.
    EXPECT_EQ(sdo.ResetNode(), CAN_ERR_OK);
    r = sdo.Read(0x20FF, 0x40);
    EXPECT_EQ(r.Result, TransferResult::Abort);
    EXPECT_EQ(r.AbortCode, 0x08000022u);
    EXPECT_EQ(SdoClient(*bus, 6).Read(0x1018, 3).Result, TransferResult::Timeout);

    // SIGTERM ends it cleanly; its log names the entries but never the access code.
    sim.process.terminate();
    ASSERT_TRUE(sim.process.waitForFinished(10000));
    EXPECT_EQ(sim.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.process.exitCode(), 0);
    const QByteArray err = sim.process.readAllStandardError();
    ExpectNoSanitizerReport(sim.process, err, "pelmora-j1939-sim");
    const std::string log = err.toStdString();
    EXPECT_NE(log.find("upload 20FF/40"), std::string::npos) << log;
    EXPECT_NE(log.find("2000/--"), std::string::npos) << log;
    for (const char* secret : {"2000/A1", "2000/B2", "2000/C3", "2000/D4", "A1B2C3D4"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(SimProcess, HelpAndVersionPrintAndExit) {
    for (const char* option : {"--help", "-h", "--version", "-V"}) {
        QProcess process;
        process.start(QStringLiteral(PELMORA_SIM_EXE), {option});
        ASSERT_TRUE(process.waitForFinished(20000)) << option;
        EXPECT_EQ(process.exitCode(), 0) << option;
        ExpectNoSanitizerReport(process, process.readAllStandardError(), option);
        const std::string out = process.readAllStandardOutput().toStdString();
        EXPECT_NE(out.find("pelmora-j1939-sim"), std::string::npos) << option << ": " << out;
    }
}

// A bus that goes away under the simulator (a relay elsewhere, which it does not take over): it says so and
// ends with exit code 1 instead of idling on.
TEST(SimProcess, LostBusEndsTheSimulator) {
    QTcpServer relay;
    ASSERT_TRUE(relay.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const QString busSpec = QStringLiteral("virtualcan:tcp://127.0.0.2:%1/can0").arg(relay.serverPort());
    SimProcess sim;
    sim.process.start(QStringLiteral(PELMORA_SIM_EXE), {"--bus", busSpec});
    ASSERT_TRUE(relay.waitForNewConnection(20000));
    QTcpSocket* peer = relay.nextPendingConnection();
    QByteArray out;
    while (!out.contains("ready\n") && sim.process.waitForReadyRead(20000))
        out += sim.process.readAllStandardOutput();
    ASSERT_TRUE(out.contains("ready\n"));
    peer->close();
    ASSERT_TRUE(sim.process.waitForFinished(20000));
    EXPECT_EQ(sim.process.exitCode(), 1);
    const QByteArray errText = sim.process.readAllStandardError();
    ExpectNoSanitizerReport(sim.process, errText, "pelmora-j1939-sim");
    const std::string err = errText.toStdString();
    EXPECT_NE(err.find("went away"), std::string::npos) << err;
    EXPECT_NE(err.find("Illegal HW-handle"), std::string::npos) << err;
}

// --claim repeats the address claims, so that a tool that only listens finds the transmitter.
TEST(SimProcess, RepeatedClaimsReachAListener) {
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    const std::string busSpec = "virtualcan:tcp://127.0.0.1:" + std::to_string(port) + "/can0";
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--bus", QString::fromStdString(busSpec), "--sa", "0x85", "--claim", "100"}));
    BusFactory buses(SteadyClock());
    const std::unique_ptr<Bus> bus = buses.Open(BusChoice{busSpec});
    const auto claims = bus->Subscribe(CanFilter::Extended(0x00EEFF00, 0x00FFFF00));
    tCanFrame claim;
    ASSERT_EQ(claims->Receive(claim, SteadyTime::now() + 10s), CAN_ERR_OK);
    EXPECT_EQ(claim.Id & 0xFF, 0x85u);
}
