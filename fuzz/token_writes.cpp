// token_writes.cpp: the token target's verified writes: a slot's
// configuration, a command with its record, and the NDEF, device
// configuration and scan map records.
#include "fuzz_support.h"
#include "scripted_libusb.h"
#include "token_checks.h"
#include "token_fuzz.h"
#include "zm_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

namespace token_fuzz {

namespace {

// Makes the library's verified writes over the scripted bus and works out independently whether
// each should have succeeded. run_write_config and run_record_write copy the case's payload into
// guarded records, call the library on fake_key(), and build the frame that should have gone out.
// Slots other than 1 and 2 must be refused without a transfer. Everything else ends in
// check_verified_write, which reads the transfer log and zm_errno left by that call, so no other
// library call may come in between. A failed write must report one of the errors in kWriteErrors.
constexpr std::initializer_list<int> kWriteErrors = {ZM_ERR_USB,        ZM_ERR_NO_DATA,
                                                     ZM_ERR_WRONG_SIZE, ZM_ERR_TIMEOUT,
                                                     ZM_ERR_WOULD_BLOCK, ZM_ERR_WRITE};

// Verified writes: status, frame, wait, status, and the judgement by the
// programming sequence, which is checked here from the two status reports.
void check_verified_write(const char *what, int ok, const Frame &f) {
    check_waits(what, ZM_WRITE_WAIT_MS, ZM_WRITE_WAIT_MS);
    check_short_reads(what, ok, zm_errno);
    // Runs before the outcome is looked at, so the frame of a failed write is checked too. The
    // count is used only in the message below.
    const size_t sent = check_frame(f, what);
    if (!ok) {
        check_error(what, zm_errno, kWriteErrors);
        // ZM_ERR_WRITE is itself a verdict, reached by comparing the two status reports, so it is
        // checked below like a success. The other errors end the write without a verdict.
        if (zm_errno != ZM_ERR_WRITE) return;
    }
    FUZZ_CHECK(frame_sent_whole(f), "%s: judged with %zu chunks sent", what, sent);
    const auto &t = log();
    // The status reads are the first and last transfers of the call, with the frame and the
    // waiting between them.
    FUZZ_CHECK(good_in(t.front()) && good_in(t.back()), "%s: judged without two status reads",
               what);
    const uint8_t before = t.front().data[4];
    const uint8_t after = t.back().data[4];
    const bool slots = (t.back().data[5] & 0x03) != 0;
    // A changed sequence means the write was taken: 5 then 6, or 3 then 0. 5 then 5 means it was
    // not. 0 then 0 counts as taken only when no slot is configured afterwards, because a sequence
    // that is already 0 then shows no change.
    const bool taken = after != before || (!slots && after == 0);
    FUZZ_CHECK(taken == (ok != 0), "%s: sequence %u then %u, slots %d, result %d", what, before,
               after, slots, ok);
}

}  // namespace

void run_write_config(const Case &c, bool by_slot) {
    fuzz::Guarded config(sizeof(zm_slot_config), 0);
    std::copy_n(c.payload.begin(), std::min(c.payload.size(), config.size()), config.data());
    fuzz::Guarded access(sizeof(zm_access_code), 0);
    // With a 58-byte payload, 52 bytes fill the record and 6 the access code. The condition also
    // protects the subtraction: for 50 bytes, 50 - 52 would wrap to a huge size_t and the copy
    // would read past the payload.
    if (c.payload.size() > config.size())
        std::memcpy(access.data(), c.payload.data() + config.size(),
                    std::min(c.payload.size() - config.size(), access.size()));
    // Taken before the call because the library fills in the check field in the caller's own
    // record.
    const std::vector<uint8_t> config_before = config.contents();
    auto *record = c.with_config ? reinterpret_cast<zm_slot_config *>(config.data()) : nullptr;
    auto *code = c.with_access_code ? reinterpret_cast<zm_access_code *>(access.data()) : nullptr;
    const int ok = by_slot ? zm_write_config(fake_key(), record, c.slot, code)
                           // Only the low 8 bits of the command count.
                           : zm_write_command(fake_key(), record, c.command | c.slot * 256, code);
    FUZZ_CHECK(config.intact() && access.intact(), "write config: wrote outside the records");
    // By command, the slot only supplies higher bits: slot 1 with command 0x03 passes 0x103, and
    // 0x03 is expected in the frame. By slot, values other than 1 and 2 also get slot 2's command
    // here, but they return before it is used.
    const uint8_t command =
        by_slot ? (c.slot == 1 ? ZM_CMD_PROGRAM_SLOT1 : ZM_CMD_PROGRAM_SLOT2) : c.command;
    // The refusal has to come before the check field is filled in, hence the comparison of the
    // whole record.
    if (by_slot && c.slot != 1 && c.slot != 2) {
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_INVALID_COMMAND, "slot %d", c.slot);
        FUZZ_CHECK(config.contents() == config_before, "refused write changed the record");
        check_no_transfer("slot refused");
        return;
    }
    // Bytes 0 to 51 hold the record and 52 to 57 the access code. A part passed as null stays zero
    // in the expected frame.
    std::array<uint8_t, 58> payload{};
    if (record != nullptr) {
        // The check field is filled in before anything is sent, whatever
        // happens then, and nothing else of the record changes.
        FUZZ_CHECK(fuzz::crc16(config.data(), 52) == ZM_CRC_OK_RESIDUE &&
                       std::equal(config_before.begin(), config_before.begin() + 50, config.data()),
                   "record check field not filled in");
        // Copied after the call, so that the expected payload includes the check field the library
        // has just filled in.
        std::memcpy(payload.data(), config.data(), 52);
    }
    if (code != nullptr) std::memcpy(payload.data() + 52, access.data(), 6);
    check_verified_write("write config", ok, frame_of(command, payload.data(), payload.size()));
}

void run_record_write(const Case &c) {
    int ok = 0;
    uint8_t command = 0;
    std::vector<uint8_t> bytes;
    const char *what = "";
    switch (c.op) {
        case kWriteNdef: {
            fuzz::Guarded ndef(sizeof(zm_ndef_record), 0);
            std::copy_n(c.payload.begin(), std::min(c.payload.size(), ndef.size()), ndef.data());
            // Copied before the call, as in the other cases, so the frame is compared with what
            // was handed in, and the bytes outlive the guarded record.
            bytes = ndef.contents();
            // zm_write_ndef is slot 1's short form.
            const auto *record = reinterpret_cast<zm_ndef_record *>(ndef.data());
            // Slot 1 can be written through either function, and the low bit of the otherwise
            // unused command picks one: 1 takes the short form, 2 takes zm_write_ndef2.
            ok = c.slot == 1 && (c.command & 1) != 0 ? zm_write_ndef(fake_key(), record)
                                                     : zm_write_ndef2(fake_key(), record, c.slot);
            command = c.slot == 1 ? ZM_CMD_STORE_NDEF1 : ZM_CMD_STORE_NDEF2;
            what = "ndef";
            if (c.slot != 1 && c.slot != 2) {
                FUZZ_CHECK(!ok && zm_errno == ZM_ERR_INVALID_COMMAND, "ndef slot %d", c.slot);
                check_no_transfer("ndef slot refused");
                return;
            }
            break;
        }
        case kWriteDeviceConfig: {
            fuzz::Guarded record(sizeof(zm_device_config), 0);
            std::copy_n(c.payload.begin(), std::min(c.payload.size(), record.size()),
                        record.data());
            bytes = record.contents();
            ok = zm_write_device_config(fake_key(),
                                        reinterpret_cast<zm_device_config *>(record.data()));
            command = ZM_CMD_SET_DEVICE_CONFIG;
            what = "device config";
            break;
        }
        // Takes every op other than the two above, so the caller must pass only record writes.
        default: {
            fuzz::Guarded map(sizeof(zm_scan_map), 0);
            std::copy_n(c.payload.begin(), std::min(c.payload.size(), map.size()), map.data());
            bytes = map.contents();
            ok = zm_write_scan_map(fake_key(), reinterpret_cast<zm_scan_map *>(map.data()));
            command = ZM_CMD_SET_SCAN_MAP;
            what = "scan map";
            break;
        }
    }
    check_verified_write(what, ok, frame_of(command, bytes.data(), bytes.size()));
}

}  // namespace token_fuzz
