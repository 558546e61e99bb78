// SPDX-License-Identifier: MIT
#include "simulation.h"

#include <stdlib.h>
#include <string.h>

#include "checks.h"
#include "scripted_world.h"
#include "status.h"
#include "wan_port.h"

namespace sim {
namespace {

// What the simulated router's programs show keeperd.
const char kDevices[] = "cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'";
const char kDeviceLine[] = "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n";
const char kCounter[] = "cat /proc/vexo_usbmon";
const char kPs[] = "ps | grep ' mdnspr ' | grep -v grep | awk '{print $3}'";
const char kLoadDefault[] = "/proc/load_default";
// The memory figure (KB, the third column of ps) of an mdnspr just started.
constexpr long kMdnsprMemory = 1500;
// Seconds from the router's boot to keeperd's start, as the steady clock
// counts them.
constexpr int64_t kBootToStart = 30;

class Router {
  public:
    Router(const std::vector<Event> &events, const Options &options, FILE *out)
        : events_(events), options_(options), out_(out), w_(world_script()) {}

    bool run(ParseError *error);

    // The status record's sink: the keys that changed since the last record.
    bool print_status() {
        for (int i = 0; i < status::kKeys; ++i) {
            status::Key key = static_cast<status::Key>(i);
            if (status::changed(key))
                line("status", std::string(status::name(key)) + "=" + status::value(key));
        }
        return true;
    }

  private:
    void line(const char *kind, const std::string &text) {
        fprintf(out_, "%s #%llu %s %s\n", clock_text(now_).c_str(),
                static_cast<unsigned long long>(status::cycle()), kind, text.c_str());
    }

    void action(const std::string &entry);
    void sleep(unsigned seconds);
    bool apply(const Event &e);
    void reboot();
    uint64_t counter() const {
        return usb_base_ + usb_rate_ * static_cast<uint64_t>(now_ - usb_since_);
    }
    std::string pid_file(int unit) const {
        return "/var/run/udhcpc" + std::to_string(unit) + ".pid";
    }

    const std::vector<Event> &events_;
    Options options_;
    FILE *out_;
    ScriptedWorld &w_;

    int64_t now_ = 0;
    int64_t end_ = 0;
    // When the router booted last: the steady clock counts from there.
    int64_t boot_ = -kBootToStart;
    size_t next_ = 0;
    // An event that could not be applied.
    const Event *failed_ = nullptr;
    bool reboot_ = false;

    bool usb_plugged_ = false;
    uint64_t usb_base_ = 0;
    uint64_t usb_rate_ = 0;
    int64_t usb_since_ = 0;
    std::vector<long> mdnspr_; // memory figures of the running mdnspr
};

Router *current;

bool status_sink(const char *, size_t) {
    return current->print_status();
}

// Prints one recorded action, and plays the part of the programs that
// keeperd asks about: the USB listing and counter, ps, mdnspr, reboot.
void Router::action(const std::string &entry) {
    size_t colon = entry.find(':');
    std::string kind = entry.substr(0, colon);
    std::string text = entry.substr(colon + 1);
    // A pipeline whose complaints are dropped is a pipeline all the same.
    if (kind == "pipe-quiet")
        kind = "pipe";
    if (kind == "print") {
        // One line each; what a print leaves without a line end is a line
        // of its own too.
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            line("console",
                 text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return;
    }
    static const struct {
        const char *recorded;
        const char *shown;
    } kKinds[] = {{"sh", "run"},      {"pipe", "pipe"},     {"eval", "eval"},
                  {"kill", "signal"}, {"syslog", "syslog"}, {"gpio", "gpio"},
                  {"nvram", "nvram"}, {"sleep", "sleep"},   {"say", "stderr"}};
    for (const auto &k : kKinds) {
        if (kind == k.recorded)
            line(k.shown, text);
    }

    if (kind == "pipe") {
        if (text == kDevices)
            w_.pipelines[kDevices] = usb_plugged_ ? kDeviceLine : "";
        else if (text == kCounter)
            w_.pipelines[kCounter] = std::to_string(counter()) + "\n";
        else if (text == kPs)
            w_.pipelines[kPs] = mdnspr_.empty() ? "" : std::to_string(mdnspr_.front()) + "\n";
    } else if (kind == "sh") {
        if (text.compare(0, 7, "mdnspr ") == 0)
            mdnspr_.push_back(kMdnsprMemory);
        else if (text == "killall mdnspr")
            mdnspr_.clear();
        else if (text == "reboot")
            reboot_ = true;
    }
}

// Lets `seconds` of virtual time pass, applying the events that fall in
// them; SIGUSR1 ends the sleep at once, as it ends keeperd's.
void Router::sleep(unsigned seconds) {
    int64_t until = now_ + seconds;
    bool woken = false;
    while (!failed_ && next_ < events_.size() && events_[next_].time <= until &&
           (!woken || events_[next_].time == now_)) {
        const Event &e = events_[next_++];
        now_ = e.time > now_ ? e.time : now_;
        if (!apply(e))
            failed_ = &e;
        woken = woken || e.kind == Event::Kind::kSigusr1;
    }
    if (!woken)
        now_ = until;
    w_.clock = now_ - boot_;
}

bool Router::apply(const Event &e) {
    line("event", e.text);
    switch (e.kind) {
    case Event::Kind::kSet:
        w_.nvram[e.name] = e.value;
        break;
    case Event::Kind::kUnset:
        w_.nvram.erase(e.name);
        break;
    case Event::Kind::kWan: {
        int port;
        if (!wan_port(&port))
            return false;
        w_.port_link[port] = static_cast<int>(e.number);
        break;
    }
    case Event::Kind::kPort:
        w_.port_link[e.unit] = static_cast<int>(e.number);
        break;
    case Event::Kind::kInterface:
        if (e.gone) {
            w_.interfaces.erase(e.name);
            break;
        }
        if (e.speed) {
            if (*e.speed < 0)
                w_.interfaces[e.name].speed.reset();
            else
                w_.interfaces[e.name].speed = static_cast<uint16_t>(*e.speed);
        }
        if (e.address) {
            if (e.address->empty())
                w_.interfaces[e.name].ipv4.reset();
            else
                w_.interfaces[e.name].ipv4 = *e.address;
        }
        break;
    case Event::Kind::kUsbPlug:
        usb_plugged_ = true;
        break;
    case Event::Kind::kUsbUnplug:
        usb_plugged_ = false;
        break;
    case Event::Kind::kUsbCounter:
    case Event::Kind::kUsbRate:
        usb_base_ = e.kind == Event::Kind::kUsbCounter ? e.count : counter();
        usb_since_ = now_;
        if (e.kind == Event::Kind::kUsbRate)
            usb_rate_ = e.count;
        break;
    case Event::Kind::kReset:
        w_.files[kLoadDefault] = "1\n";
        break;
    case Event::Kind::kWpsStart:
        w_.nvram["wps_proc_status"] = "1";
        w_.files["/tmp/wps_running"] = "";
        break;
    case Event::Kind::kWpsEnd:
        w_.nvram["wps_proc_status"] = "0";
        w_.files.erase("/tmp/wps_running");
        break;
    case Event::Kind::kWpsAbort:
        w_.files.erase("/tmp/wps_running");
        break;
    case Event::Kind::kPppUp:
        w_.files["/tmp/ppp/link." + e.name] = "";
        break;
    case Event::Kind::kPppDown:
        w_.files.erase("/tmp/ppp/link." + e.name);
        break;
    case Event::Kind::kDhcpClient:
        w_.files[pid_file(e.unit)] = std::to_string(e.number) + "\n";
        w_.processes[static_cast<int>(e.number)] = "udhcpc";
        break;
    case Event::Kind::kDhcpStop:
    case Event::Kind::kDhcpRemove: {
        auto file = w_.files.find(pid_file(e.unit));
        if (file != w_.files.end()) {
            w_.processes.erase(atoi(file->second.c_str()));
            if (e.kind == Event::Kind::kDhcpRemove)
                w_.files.erase(file);
        }
        break;
    }
    case Event::Kind::kMdnsprGone:
        mdnspr_.clear();
        break;
    case Event::Kind::kMdnsprGrow:
    case Event::Kind::kMdnsprMemory:
        for (long &figure : mdnspr_)
            figure = e.kind == Event::Kind::kMdnsprGrow ? figure + e.number : e.number;
        break;
    case Event::Kind::kClock:
        // keeperd's periods run on a clock that setting the wall clock
        // doesn't move: nothing else follows.
        break;
    case Event::Kind::kSigusr1:
        // What keeperd's handler does; the sleep it ends is the caller's.
        line("console", "Security mode has changed.");
        break;
    case Event::Kind::kEnd:
        break;
    }
    return true;
}

// The router starts again: keeperd from start-up, the reset request gone,
// the programs it started ended. The settings stay as they are.
void Router::reboot() {
    line("router", "reboot: the router starts again, and keeperd with it");
    reboot_ = false;
    w_.files.erase(kLoadDefault);
    mdnspr_.clear();
    boot_ = now_ - kBootToStart;
    w_.clock = now_ - boot_;
    keeperd_start(options_.interval);
}

bool Router::run(ParseError *error) {
    reset_world();
    current = this;
    w_.on_action = [this](const std::string &entry) { action(entry); };
    w_.on_sleep = [this](unsigned seconds) { sleep(seconds); };
    status::set_sink(options_.status ? status_sink : nullptr);

    if (!events_.empty() && events_.back().kind == Event::Kind::kEnd)
        end_ = events_.back().time;
    else
        end_ = (events_.empty() ? 0 : events_.back().time) + options_.interval;

    // The world as it is at the start, then keeperd.
    sleep(0);
    keeperd_start(options_.interval);
    while (!failed_ && now_ < end_) {
        keeperd_cycle();
        w_.trace.clear();
        w_.ioctls.clear();
        release_handed();
        if (reboot_)
            reboot();
        sleep(static_cast<unsigned>(options_.interval));
    }
    status::set_sink(nullptr);
    w_.on_action = nullptr;
    w_.on_sleep = nullptr;
    current = nullptr;
    if (failed_) {
        error->line = failed_->line;
        error->message = "wan: vlan2ports names no WAN port at " + clock_text(failed_->time) +
                         "; expected a set vlan2ports=PORTS before it";
        return false;
    }
    return true;
}

} // namespace

bool simulate(const std::vector<Event> &events, const Options &options, FILE *out,
              ParseError *error) {
    Router router(events, options, out);
    return router.run(error);
}

} // namespace sim
