// Routes the default logger into a string for the lifetime of the object, so
// that tests can check the server's log lines. Threads of the code under test
// may log while a test reads: the text is kept under the sink's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

class LogCapture
{
public:
    explicit LogCapture(const std::string& pattern = "%v")
        : previous(spdlog::default_logger()), sink(std::make_shared<Sink>())
    {
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        logger->set_pattern(pattern);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return sink->Text(); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    size_t Count(const std::string& text) const
    {
        std::string all = Text();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++count;
        return count;
    }
    void Clear() { sink->Clear(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex>
    {
    public:
        std::string Text()
        {
            std::lock_guard lock(mutex_);
            return text;
        }
        void Clear()
        {
            std::lock_guard lock(mutex_);
            text.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override
        {
            spdlog::memory_buf_t formatted;
            formatter_->format(message, formatted);
            text.append(formatted.data(), formatted.size());
        }
        void flush_() override {}

    private:
        std::string text;
    };

    std::shared_ptr<spdlog::logger> previous;
    std::shared_ptr<Sink> sink;
};
