// Receive throughput of the link: a stream of typical 60-byte frames run
// through the receive handler and its state machine in batches of at most
// 500 bytes, each frame delivered by command 2 and fetched with gets_ser, as
// the session does. The port underneath is the fake line, so the figure is
// the driver's own cost. "x_line_rate" is the throughput over the 11 520
// bytes/s that a 115 200 baud line can carry at most. The floor is a minimal
// frame parser over the same stream, written here: it finds each frame's
// start, text, CR, check (escaped or not) and end byte, checks the XOR and
// copies the text out, which is the least a receive path must do; the
// driver's run prints "x_minimal_parser", its throughput over the floor's
// measured in the same run. Not measured: reading the port (the fake line
// hands the bytes over), the log lines of a verbose driver.
#include "link/link_frame.h"
#include "link/serial_driver.h"
#include "platform/serial/comm_fake.h"
#include "support/line_frames.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "core/main_window.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using namespace zarn::core;
using namespace zarn::link;

namespace {

long frames_fetched = 0;

long SessionProc(platform::Hwnd, int msg, long wparam, const char*) {
    if (msg == platform::WM_USER && wparam == CmdFrameReceived) {
        char text[400];
        if (gets_ser(text, sizeof text)) ++frames_fetched;
    }
    return 0;
}

// The floor: a frame parser that does nothing beyond what every receiver
// must. Returns the frames whose check is right.
long MinimalParse(const std::string& stream, char* text, size_t text_size) {
    long frames = 0;
    size_t len = 0;
    unsigned char check = 0;
    enum { Idle, Text, Check, Escaped, End } state = Idle;
    for (unsigned char c : stream) {
        switch (state) {
        case Idle:
            if (c == 0x1E) { len = 0; check = 0; state = Text; }
            break;
        case Text:
            if (c == '\r') { text[len] = 0; state = Check; }
            else if (len + 1 < text_size) { text[len++] = char(c); check ^= c; }
            break;
        case Check:
            if (c == 0x1D) { state = Escaped; break; }
            state = c == check ? End : Idle;
            break;
        case Escaped: state = (c & ~0x20u) == check ? End : Idle; break;
        case End:
            if (c == 0x1F) ++frames;
            state = Idle;
            break;
        }
    }
    return frames;
}

// A terminal's message: terminal digit, request and fields split by 0x01.
std::string Frame(int n) {
    std::string text = "5Z.";
    text += "\x01" "00001234\x01" "CLIENTE ROSSI MARIO\x01" "VIA ROMA 12\x01" "MILANO";
    text += "\x01" + std::to_string(10000 + n % 90000);
    while (text.size() < 56) text += ' ';
    text.resize(56);
    return LineFrame(text);
}

void BM_ReceiveFrames(benchmark::State& state) {
    InstallRecordingMainWindow();
    platform::DestroyWindowProc(hwndMain);
    hwndMain = platform::CreateWindowProc(SessionProc);
    TempDir dir;
    dir.Enter();
    platform::FakeCommLine line;
    platform::SetCommLine(&line);
    if (open_ser(1, 115200, 3, 1, 7) != 0) {
        state.SkipWithError("port not opened");
        return;
    }
    StxRec.STX_Mode = 1;
    RxInitState();

    std::string stream;
    int frames = 0;
    while (stream.size() < 60000) stream += Frame(frames++);

    // The floor over the same stream, as many passes as the driver's run
    // below gets (at least enough for a steady figure).
    char text[400];
    long floor_frames = 0;
    int floor_passes = 0;
    auto floor_start = std::chrono::steady_clock::now();
    double floor_seconds = 0;
    while (floor_passes < 50 || floor_seconds < 0.2) {
        floor_frames += MinimalParse(stream, text, sizeof text);
        benchmark::DoNotOptimize(text);
        ++floor_passes;
        floor_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floor_start).count();
    }
    if (floor_frames != long(floor_passes) * frames) {
        state.SkipWithError("the minimal parser lost frames");
        return;
    }
    double floor_rate = double(floor_passes) * double(stream.size()) / floor_seconds;

    frames_fetched = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        line.Arrive(stream);
        // One notification per batch, as the port reports arrivals.
        for (int batches = 0; batches * kRxBatch < int(stream.size()) + kRxBatch; ++batches) RxCommNotify();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long bytes = (long long)state.iterations() * (long long)stream.size();
    state.SetBytesProcessed(bytes);
    state.counters["frame_bytes"] = double(stream.size()) / frames;
    state.counters["x_line_rate"] = seconds > 0 ? double(bytes) / seconds / 11520.0 : 0;
    state.counters["x_minimal_parser"] = seconds > 0 ? double(bytes) / seconds / floor_rate : 0;
    if (frames_fetched != (long)state.iterations() * frames) state.SkipWithError("frames lost");
    close_ser();
    platform::SetCommLine(nullptr);
}
BENCHMARK(BM_ReceiveFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
