#pragma once
// Standard output and standard error for the emulator's own lines. A failure to write either
// stream is fatal: a user who cannot see the emulator's messages must not be left guessing.
#include <ostream>
#include <streambuf>
#include <string_view>

namespace app {

void write_out(std::string_view text);
void write_err(std::string_view text);
void flush_out();

// A stream onto standard output through write_out, a few KiB at a time, for output that may
// be far larger than is sensible to hold in memory (a debug script's memory dumps).
class OutStream : public std::ostream {
public:
    OutStream() : std::ostream(&buffer_) {}

private:
    class Buffer : public std::streambuf {
    public:
        Buffer() { setp(bytes_, bytes_ + sizeof bytes_); }

    protected:
        int_type overflow(int_type c) override {
            sync();
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                *pptr() = traits_type::to_char_type(c);
                pbump(1);
            }
            return traits_type::not_eof(c);
        }
        int sync() override {
            write_out(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
            setp(bytes_, bytes_ + sizeof bytes_);
            return 0;
        }

    private:
        char bytes_[4096];
    };
    Buffer buffer_;
};

}  // namespace app
