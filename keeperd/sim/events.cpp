// SPDX-License-Identifier: MIT
#include "events.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace sim {
namespace {

// Lists the event words that Parser::event accepts, for the messages that name every event; it has
// to change along with them.
const char kEvents[] = "set, unset, wan, port, interface, usb, reset, wps, ppp, dhcp-client, "
                       "mdnspr, clock, sigusr1 or end";
const char kTimeForm[] = "a time (SECONDS, M:SS or H:MM:SS, or + and one of them)";
const char kLinkForm[] = "up, down, unknown or a link state number";

// Only spaces and tabs separate words. A carriage return at the end of a line is removed by
// parse_events before the line gets here.
bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The words of a line, with where each begins, for the rest of a line.
struct Words {
    std::vector<std::string> words;
    std::vector<size_t> starts;
};

// Returns each word together with the offset where it begins, so that a caller can take the rest
// of the line verbatim. For example, "  10 set A=b c" gives the words 10, set, A=b and c at
// offsets 2, 5, 9 and 13. A line of blanks gives no words.
Words split(const std::string &line) {
    Words w;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && blank(line[at]))
            ++at;
        if (at == line.size())
            break;
        size_t end = at;
        while (end < line.size() && !blank(line[end]))
            ++end;
        w.words.push_back(line.substr(at, end - at));
        w.starts.push_back(at);
        at = end;
    }
    return w;
}

// A whole decimal number from `low` to `high`.
bool number(const std::string &text, long long low, long long high, long long *value) {
    // strtoll sets ERANGE when a value overflows, and errno is cleared first so that this can be
    // told apart. A leading '+' is refused, so "+5" is not read as a number; a leading '-' is
    // accepted only when `low` allows negatives.
    if (text.empty() || text.size() > 20)
        return false;
    const char *p = text.c_str();
    if (*p == '+')
        return false;
    char *end;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// The check for digits only comes before strtoull, because strtoull would take a leading '-' and
// wrap the value. Twenty digits hold 18446744073709551615; a larger twenty-digit value fails with
// ERANGE.
bool unsigned_number(const std::string &text, uint64_t *value) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

// [+]SECONDS, [+]M:SS or [+]H:MM:SS.
bool parse_time(const std::string &text, int64_t previous, int64_t *time) {
    // A leading '+' makes the time relative to `previous`, the time of the event before. For
    // example, "+1:05" after 100 gives 65 + 100 = 165. A bare "+" leaves an empty part and is
    // refused.
    bool relative = !text.empty() && text[0] == '+';
    std::string rest = relative ? text.substr(1) : text;
    long long parts[3];
    int n = 0;
    size_t at = 0;
    while (n < 3) {
        size_t colon = rest.find(':', at);
        std::string part =
            rest.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // Every part after the first must have exactly two digits below 60, so "1:2" and "1:60"
        // are refused. The first part may run up to 1000000000.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
            (n > 0 && part.size() != 2) || !number(part, 0, 1000000000, &parts[n]))
            return false;
        if (n > 0 && parts[n] >= 60)
            return false;
        ++n;
        if (colon == std::string::npos)
            break;
        at = colon + 1;
        // A colon after the third part would start a fourth part, which no form allows.
        if (n == 3)
            return false;
    }
    int64_t seconds = 0;
    // Each part shifts the ones before it by a factor of 60. For example, "1:02:03" gives (1 * 60
    // + 2) * 60 + 3 = 3723.
    for (int i = 0; i < n; ++i)
        seconds = seconds * 60 + parts[i];
    *time = relative ? previous + seconds : seconds;
    return true;
}

// up, down and unknown map to 1, 0 and -1. Any other int is kept as it is, so that unusual states
// can be given.
bool link_state(const std::string &word, int64_t *state) {
    long long v;
    if (word == "up")
        *state = 1;
    else if (word == "down")
        *state = 0;
    else if (word == "unknown")
        *state = -1;
    else if (number(word, INT_MIN, INT_MAX, &v))
        *state = v;
    else
        return false;
    return true;
}

// "unit N" at `at`, or nothing.
bool unit_words(const std::vector<std::string> &w, size_t at, int *unit) {
    // When no words remain, the unit is 0. Otherwise the line must end with exactly the two words
    // "unit N".
    long long v = 0;
    if (w.size() == at) {
        *unit = 0;
        return true;
    }
    if (w.size() != at + 2 || w[at] != "unit" || !number(w[at + 1], 0, 999999, &v))
        return false;
    *unit = static_cast<int>(v);
    return true;
}

bool ipv4(const std::string &text) {
    struct in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A wall clock date: YYYY-MM-DD HH:MM:SS, or + or - a number of seconds.
bool clock_words(const std::vector<std::string> &w) {
    // Only the form is checked here; the event keeps the date in its text. The sign is cut off
    // before the call to number(), so "+-5" becomes -5 and falls below 0.
    long long v;
    if (w.size() == 2 && (w[1][0] == '+' || w[1][0] == '-'))
        return number(w[1].substr(1), 0, LLONG_MAX / 2, &v) && w[1].size() > 1;
    if (w.size() != 3)
        return false;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    std::string both = w[1] + " " + w[2];
    const char *end = strptime(both.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // strptime must use up the whole string, which refuses a trailing text such as "12:00:00x".
    return end != nullptr && *end == '\0';
}

// Fills one Event from the words of one line, and on failure writes only the message into
// ParseError; parse_events sets the line itself.
class Parser {
  public:
    Parser(Event *e, ParseError *error) : e_(e), error_(error) {}

    // The event after the time; `rest` is the line from the event's word.
    bool event(const std::vector<std::string> &w, const std::string &rest) {
        // `w` holds no time, so w[0] is the event word. The text is stored before the dispatch, so
        // it is set even for an event that fails.
        const std::string &what = w[0];
        e_->text = rest;
        if (what == "set")
            return set(rest);
        if (what == "unset")
            return one_name(w, Event::Kind::kUnset, "unset NAME");
        if (what == "wan") {
            e_->kind = Event::Kind::kWan;
            if (w.size() != 2 || !link_state(w[1], &e_->number))
                return expected(std::string("wan and ") + kLinkForm, rest);
            return true;
        }
        if (what == "port") {
            long long port;
            e_->kind = Event::Kind::kPort;
            // The port must be 0 or more, and it is stored in `unit`.
            if (w.size() != 3 || !number(w[1], 0, INT_MAX, &port) || !link_state(w[2], &e_->number))
                return expected(std::string("port NUMBER and ") + kLinkForm, rest);
            e_->unit = static_cast<int>(port);
            return true;
        }
        if (what == "interface")
            return interface(w, rest);
        if (what == "usb")
            return usb(w, rest);
        if (what == "reset")
            return alone(w, Event::Kind::kReset, "reset");
        if (what == "wps")
            return choice(w, rest, "wps start, wps end or wps abort",
                          {{"start", Event::Kind::kWpsStart},
                           {"end", Event::Kind::kWpsEnd},
                           {"abort", Event::Kind::kWpsAbort}});
        if (what == "ppp") {
            if (w.size() != 3 || (w[1] != "up" && w[1] != "down"))
                return expected("ppp up IFNAME or ppp down IFNAME", rest);
            e_->kind = w[1] == "up" ? Event::Kind::kPppUp : Event::Kind::kPppDown;
            e_->name = w[2];
            // The name becomes part of a path, /tmp/ppp/link.NAME, so a '/' is refused.
            return !w[2].empty() && w[2].find('/') == std::string::npos
                       ? true
                       : expected("an interface name without /", w[2]);
        }
        if (what == "dhcp-client")
            return dhcp_client(w, rest);
        if (what == "mdnspr")
            return mdnspr(w, rest);
        if (what == "clock") {
            e_->kind = Event::Kind::kClock;
            if (!clock_words(w))
                return expected("clock YYYY-MM-DD HH:MM:SS, clock +SECONDS or clock -SECONDS",
                                rest);
            return true;
        }
        if (what == "sigusr1")
            return alone(w, Event::Kind::kSigusr1, "sigusr1");
        if (what == "end")
            return alone(w, Event::Kind::kEnd, "end");
        return expected(std::string("an event: ") + kEvents, what);
    }

    // Always returns false, so that a caller can return its result directly.
    bool expected(const std::string &what, const std::string &found) {
        error_->message = "expected " + what + ", got '" + found + "'";
        return false;
    }

  private:
    struct Choice {
        const char *word;
        Event::Kind kind;
    };

    bool set(const std::string &rest) {
        e_->kind = Event::Kind::kSet;
        // The value is the rest of the line as it stands, blanks and all.
        size_t at = 3;
        while (at < rest.size() && blank(rest[at]))
            ++at;
        std::string assignment = rest.substr(at);
        size_t eq = assignment.find('=');
        // The name must come before the first '=' and contain no blanks, so "set A =b" is refused.
        // The value is everything after that '=', further '=' and trailing blanks included. For
        // example, "set x=a=b " gives the name x and the value "a=b ".
        if (at == 3 || eq == std::string::npos || eq == 0 || assignment.find_first_of(" \t") < eq)
            return expected("set NAME=VALUE", rest);
        e_->name = assignment.substr(0, eq);
        e_->value = assignment.substr(eq + 1);
        return true;
    }

    bool one_name(const std::vector<std::string> &w, Event::Kind kind, const char *form) {
        e_->kind = kind;
        // A NAME containing '=' is refused, which keeps "unset A=b" from being taken for a name.
        if (w.size() != 2 || w[1].find('=') != std::string::npos)
            return expected(form, join(w));
        e_->name = w[1];
        return true;
    }

    bool alone(const std::vector<std::string> &w, Event::Kind kind, const char *form) {
        e_->kind = kind;
        if (w.size() != 1)
            return expected(std::string(form) + " alone", join(w));
        return true;
    }

    // The second word must match one choice exactly, and nothing may follow it.
    bool choice(const std::vector<std::string> &w, const std::string &rest, const char *form,
                std::initializer_list<Choice> choices) {
        if (w.size() == 2) {
            for (const Choice &c : choices) {
                if (w[1] == c.word) {
                    e_->kind = c.kind;
                    return true;
                }
            }
        }
        return expected(form, rest);
    }

    bool interface(const std::vector<std::string> &w, const std::string &rest) {
        e_->kind = Event::Kind::kInterface;
        const char *form = "interface NAME [speed N|unknown] [address A.B.C.D|none], or "
                           "interface NAME gone";
        // A name of 16 characters or more is refused, since a Linux interface name with its
        // terminator fits in 16 bytes.
        if (w.size() < 3 || w[1].size() >= 16)
            return expected(form, rest);
        e_->name = w[1];
        // "gone" counts only as the single word after the name.
        if (w.size() == 3 && w[2] == "gone") {
            e_->gone = true;
            return true;
        }
        // Options come in pairs, each at most once, because a second "speed" or "address" falls
        // through to the refusal. For example, "interface eth0 speed 100 address none" gives the
        // speed 100 and an empty address.
        for (size_t i = 2; i < w.size(); i += 2) {
            long long v;
            if (i + 1 >= w.size())
                return expected(form, rest);
            if (w[i] == "speed" && !e_->speed) {
                if (w[i + 1] == "unknown")
                    e_->speed = -1;
                else if (number(w[i + 1], 0, 65535, &v))
                    e_->speed = static_cast<int>(v);
                else
                    return expected("a speed from 0 to 65535 or unknown", w[i + 1]);
            } else if (w[i] == "address" && !e_->address) {
                if (w[i + 1] == "none")
                    e_->address = std::string();
                else if (ipv4(w[i + 1]))
                    e_->address = w[i + 1];
                else
                    return expected("an IPv4 address A.B.C.D or none", w[i + 1]);
            } else {
                return expected(form, rest);
            }
        }
        return true;
    }

    bool usb(const std::vector<std::string> &w, const std::string &rest) {
        const char *form = "usb plug, usb unplug, usb counter N or usb rate BYTES-PER-SECOND";
        if (w.size() == 2 && w[1] == "plug")
            e_->kind = Event::Kind::kUsbPlug;
        else if (w.size() == 2 && w[1] == "unplug")
            e_->kind = Event::Kind::kUsbUnplug;
        else if (w.size() == 3 && (w[1] == "counter" || w[1] == "rate")) {
            e_->kind = w[1] == "counter" ? Event::Kind::kUsbCounter : Event::Kind::kUsbRate;
            if (!unsigned_number(w[2], &e_->count))
                return expected("a whole number of bytes", w[2]);
        } else
            return expected(form, rest);
        return true;
    }

    bool dhcp_client(const std::vector<std::string> &w, const std::string &rest) {
        const char *form = "dhcp-client PID, dhcp-client stop or dhcp-client remove, each with "
                           "unit N or without (unit 0)";
        if (w.size() < 2)
            return expected(form, rest);
        long long pid;
        // A pid must be 2 or more. The words stop and remove are checked before it.
        if (w[1] == "stop")
            e_->kind = Event::Kind::kDhcpStop;
        else if (w[1] == "remove")
            e_->kind = Event::Kind::kDhcpRemove;
        else if (number(w[1], 2, INT_MAX, &pid)) {
            e_->kind = Event::Kind::kDhcpClient;
            e_->number = pid;
        } else
            return expected("a pid from 2 up, stop or remove", w[1]);
        // "unit N" may follow any of the three forms; without it the unit is 0.
        if (!unit_words(w, 2, &e_->unit))
            return expected(form, rest);
        return true;
    }

    bool mdnspr(const std::vector<std::string> &w, const std::string &rest) {
        const char *form = "mdnspr gone, mdnspr grow KB or mdnspr memory KB";
        long long v;
        if (w.size() == 2 && w[1] == "gone") {
            e_->kind = Event::Kind::kMdnsprGone;
            return true;
        }
        if (w.size() == 3 && (w[1] == "grow" || w[1] == "memory")) {
            e_->kind = w[1] == "grow" ? Event::Kind::kMdnsprGrow : Event::Kind::kMdnsprMemory;
            if (!number(w[2], 0, 99999999, &v))
                return expected("a whole number of KB", w[2]);
            e_->number = v;
            return true;
        }
        return expected(form, rest);
    }

    // Rebuilds the words with single spaces between them, for messages of the forms that get no
    // `rest`.
    static std::string join(const std::vector<std::string> &w) {
        std::string s;
        for (const std::string &word : w)
            s += (s.empty() ? "" : " ") + word;
        return s;
    }

    Event *e_;
    ParseError *error_;
};

} // namespace

bool parse_events(const std::string &text, std::vector<Event> *events, ParseError *error) {
    int64_t previous = 0;
    int previous_line = 0;
    bool ended = false;
    size_t at = 0;
    // Every line counts, blank lines and comments included, so the numbers match the ones an
    // editor shows.
    for (int line = 1; at < text.size(); ++line) {
        size_t end = text.find('\n', at);
        std::string content =
            text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Removing a final '\r' lets files with CRLF line ends parse.
        if (!content.empty() && content.back() == '\r')
            content.pop_back();
        Words w = split(content);
        // A line whose first word starts with '#' is a comment, even when blanks come before it.
        if (w.words.empty() || w.words[0][0] == '#')
            continue;
        // The line is set before parsing, so any failure below names it.
        error->line = line;
        Event e;
        e.line = line;
        Parser parser(&e, error);
        // An event after "end" is refused, but comments and blank lines may still follow.
        if (ended)
            return parser.expected(
                "nothing after the end (line " + std::to_string(previous_line) + ")", content);
        if (!parse_time(w.words[0], previous, &e.time))
            return parser.expected(kTimeForm, w.words[0]);
        // Times must not go back, although equal times are allowed. A relative time is already
        // added to `previous`, so only an absolute time can fail here.
        if (e.time < previous)
            return parser.expected("a time from " + clock_text(previous) + " on (line " +
                                       std::to_string(previous_line) + ")",
                                   w.words[0]);
        if (w.words.size() < 2)
            return parser.expected(std::string("an event after the time: ") + kEvents, content);
        std::vector<std::string> words(w.words.begin() + 1, w.words.end());
        // starts[1] is the offset of the event word, so the event gets the line from there, blanks
        // and all, for set.
        if (!parser.event(words, content.substr(w.starts[1])))
            return false;
        // The time and line are moved on only after a success. On failure, `events` keeps the
        // events parsed before.
        previous = e.time;
        previous_line = line;
        ended = e.kind == Event::Kind::kEnd;
        events->push_back(e);
    }
    return true;
}

// For example, 3723 seconds gives "1:02:03". The hours are not limited to two digits.
std::string clock_text(int64_t seconds) {
    char text[32];
    snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

} // namespace sim
