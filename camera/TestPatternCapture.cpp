// framepump-testsrc's capture: a moving test pattern with a visible frame counter, at
// the configured size and rate, for machines without a camera.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "Capture.h"
#include "logger.h"

namespace {

using Clock = std::chrono::steady_clock;

// Draws everything in memory: chooseSize settles the size, open prepares the bars, and read copies
// a moving window of them and draws a box and the counter on top.
class TestPatternCapture : public Capture {
public:
    // The parser writes into these members, so the object must outlive parsing. The range check
    // keeps the rate from being 0, which open divides by.
    explicit TestPatternCapture(CLI::App& app) {
        app.add_option("-s,--size", m_size, "Test pattern size WIDTHxHEIGHT (default: the settings' preset)");
        app.add_option("-r,--rate", m_rate, "Test pattern frames per second")
            ->capture_default_str()
            ->check(CLI::Range(1, 120));
    }

    bool selectSource() override {
        vantor::Logger::log(vantor::level::info, "Selected device path: %s", "test pattern");
        return true;
    }

    vantor::FrameSize chooseSize(const vantor::FrameSize& wanted) override {
        vantor::FrameSize size;
        size.width = wanted.width;
        size.height = wanted.height;
        if (!m_size.empty()) {
            char x = 0, rest = 0;
            // Exactly three conversions must succeed: "640x480" gives 3, "640" gives 1, and
            // "640x480p" gives 4 because the last %c catches the trailing character.
            if (std::sscanf(m_size.c_str(), "%d%c%d%c", &size.width, &x, &size.height, &rest) != 3 ||
                x != 'x')
                throw std::runtime_error("Wrong test pattern size: " + m_size);
        }
        // Also covers a size that came from the settings.
        if (size.width <= 0 || size.height <= 0)
            throw std::runtime_error("Wrong test pattern size: " + std::to_string(size.width) + "x" +
                                     std::to_string(size.height));
        return size;
    }

    bool open(const vantor::FrameSize& size) override {
        // Bars twice as wide as the picture, so a moving window over them is one copy.
        const int w = size.width, h = size.height;
        m_bars.create(h, 2 * w, CV_8UC3);
        static const cv::Vec3b kColours[] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                             {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {16, 16, 16}};
        for (int x = 0; x < 2 * w; x++) {
            // For w = 640 each bar is 80 wide. Column 640 gives 8 % 8 = 0, so the second half
            // repeats the first and the window wraps without a jump.
            const cv::Vec3b c = kColours[(x * 8 / w) % 8];
            m_bars.col(x).setTo(cv::Scalar(c[0], c[1], c[2]));
        }
        m_period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_rate));
        // Makes the first frame due at once.
        m_next = Clock::now();
        m_count = 0;
        return true;
    }

    bool read(cv::Mat& frame) override {
        // Paced like a camera: one frame per period, never a burst to catch up.
        const auto now = Clock::now();
        // With a 33 ms period, a read 20 ms late returns at once and the next is due 13 ms later.
        // One 100 ms late restarts the schedule from now.
        if (m_next > now)
            std::this_thread::sleep_until(m_next);
        else if (now - m_next > m_period)
            m_next = now;
        m_next += m_period;

        const int w = m_bars.cols / 2, h = m_bars.rows;
        // Four columns a frame, kept below w so that the window stays inside the 2 * w bars. At w
        // = 640, frame 160 is back at 0.
        const int shift = static_cast<int>((m_count * 4) % static_cast<uint64_t>(w));
        // copyTo reuses the buffer when size and type match, so the picture lands in the encoder's
        // block.
        m_bars(cv::Rect(shift, 0, w, h)).copyTo(frame);
        const int box = std::max(8, h / 6);
        // The inner max avoids a modulo by zero when the box is as wide as the picture. At 640 x
        // 480 the box is 80, so bx runs from 0 to 559.
        const int bx = static_cast<int>((m_count * 7) % static_cast<uint64_t>(std::max(1, w - box)));
        cv::rectangle(frame, cv::Rect(bx, h - box - h / 12, box, box), cv::Scalar(0, 0, 0), cv::FILLED);
        const double scale = std::max(0.4, h / 240.0);
        // The thicker black text goes first and leaves an outline around the white: 6 and 4 pixels
        // at h = 480.
        cv::putText(frame, "frame " + std::to_string(m_count), cv::Point(w / 20, h / 4),
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), std::max(1, h / 120) + 2);
        cv::putText(frame, "frame " + std::to_string(m_count), cv::Point(w / 20, h / 4),
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255), std::max(1, h / 120));
        m_count++;
        return true;
    }

    void release() override { m_bars.release(); }

private:
    // Empty means the wanted size is used.
    std::string m_size;
    int m_rate = 30;
    cv::Mat m_bars;
    Clock::duration m_period{};
    Clock::time_point m_next;
    uint64_t m_count = 0;
};

}  // namespace

std::unique_ptr<Capture> makeCapture(CLI::App& app) { return std::make_unique<TestPatternCapture>(app); }
