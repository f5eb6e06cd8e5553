#include "tool/secret_input.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace keysplit::tool {
namespace {

// A full line, its CR and its LF.
constexpr std::size_t kBufferSize = kMaxSecretLine + 2;

}  // namespace

LineReader::LineReader(Input& in) : in_(in), buffer_(kBufferSize) {}

LineReader::~LineReader() = default;  // the buffer wipes itself

std::expected<std::optional<SecretBytes>, std::string> LineReader::next() {
    for (;;) {
        const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
        const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto lf = std::find(begin, end, std::uint8_t{'\n'});
        if (lf != end || (ended_ && begin != end)) {
            auto last = lf;
            if (lf != end && last != begin && *(last - 1) == '\r') --last;
            const auto length = static_cast<std::size_t>(last - begin);
            if (length > kMaxSecretLine) break;
            SecretBytes line(begin, last);
            const std::size_t used = static_cast<std::size_t>(lf - begin) + (lf != end ? 1 : 0);
            secureWipe(&*begin, used);
            start_ += used;
            ++lines_;
            return line;
        }
        if (ended_) return std::nullopt;
        if (end_ - start_ == buffer_.size()) break;  // no line feed in a full buffer

        if (end_ == buffer_.size()) {  // room only at the front
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            secureWipe(buffer_.data() + end_, buffer_.size() - end_);
            start_ = 0;
        }
        const std::span<char> room(reinterpret_cast<char*>(buffer_.data()) + end_, buffer_.size() - end_);
        const auto n = in_.read(room);
        if (!n) {
            ended_ = true;
            secureWipe(buffer_.data(), buffer_.size());
            start_ = end_ = 0;
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) ended_ = true;
        end_ += *n;
    }
    // The line is too long; the rest of the input is not read, so that the tail of this line
    // is never taken for the next one.
    ended_ = true;
    secureWipe(buffer_.data(), buffer_.size());
    start_ = end_ = 0;
    return std::unexpected("line " + std::to_string(lines_ + 1) + " is too long");
}

std::expected<std::optional<SecretBytes>, std::string> ask(Input& in, LineReader& reader, std::string_view prompt,
                                                           Echo echo) {
    // The echo goes off before the prompt appears, so that nothing typed once the prompt is
    // seen is ever shown.
    if (echo == Echo::off) {
        if (auto off = in.setEcho(false); !off) return std::unexpected(std::move(off.error()));
    }
    auto line = [&]() -> std::expected<std::optional<SecretBytes>, std::string> {
        // Known before it is shown: a stop may come as soon as it is seen.
        if (echo == Echo::off) in.showAgainAfterStop(prompt);
        if (auto shown = in.showOnTerminal(prompt); !shown) return std::unexpected(std::move(shown.error()));
        auto read = reader.next();
        // The Enter that ended the answer was not shown either.
        if (echo == Echo::off) static_cast<void>(in.showOnTerminal("\n"));
        return read;
    }();
    if (echo == Echo::off) {
        auto on = in.setEcho(true);
        if (!on && line) return std::unexpected(std::move(on.error()));
    }
    return line;
}

}  // namespace keysplit::tool
