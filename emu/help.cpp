// help.cpp: the documentation of the emulated token, printed by
// `zmemu --help`. Keep it in step with token.cpp, bus.cpp and the option
// table in options.cpp (whose entries are listed from the table itself).
// The token's defaults come from their constants, through the markers of
// with_defaults (options.h); the text around them keeps its line breaks.
#include "options.h"

#include "zemro_ids.h"

#include <cstdio>
#include <string_view>

namespace zmemu {

namespace {

const char kIntro[] = R"(usage: zmemu [OPTIONS] [--] COMMAND [ARGS...]

Runs COMMAND on an emulated USB bus that holds USB security tokens and other
devices. The bus is a umockdev testbed: the real libusb-1.0 in COMMAND sees
the devices through a faked Linux usbfs, because COMMAND starts with
libumockdev-preload.so.0 put in front of LD_PRELOAD, UMOCKDEV_DIR naming
the testbed, and verify_asan_link_order=0 added to ASAN_OPTIONS (a program
built with AddressSanitizer refuses to start with the preload first).
Ahead of the preload goes zmemu's libzmemu-bind.so (beside zmemu, or in
its library directory where installed): umockdev names each process's
uevent socket after its descriptor number, so processes started together
race for one name, and the loser's libusb could not start; the shim binds
again. The dynamic loader splits LD_PRELOAD at spaces and colons, so a
shim whose path holds one goes in through a link in the testbed's
directory (made in TMPDIR, else /tmp); if that path holds one too, zmemu
refuses to run COMMAND (status 125). zmemu prints nothing of its own
unless something fails; the output of COMMAND passes through untouched.

LAUNCHER OPTIONS
  --help          print this text and exit 0 (125 if it cannot be written)
  --stats=FILE    write each device's counters to FILE when COMMAND ends
  --log=FILE      write every control transfer to FILE when COMMAND ends
                  (a FILE that cannot be written: see EXIT STATUS)
  --              ends the options; the first word not starting with "--"
                  does too

DEVICES
  --token[=VID:PID|primary[:I]|secondary]
      add a token; VID:PID in hex; "primary:I" is product id I (0..9) of the
      first family; "secondary" the second family's; default: the first
      family's first id (@FAMILY@)
  --device=VID:PID
      add a device that is no token: one vendor-specific interface; it
      answers the standard requests of CONTROL REQUESTS, and no other
  Devices are listed by libusb in the order given (by hidapi in the
  reverse order: see HIDRAW). Every other option
  applies to the device added last; options before the first device apply
  to a token added for them, and with no device option at all the bus
  holds one token with the defaults below.

DEVICE OPTIONS
)";

// The part after the option entries. The line break behind the opening parenthesis belongs to the
// text and sets STATUS REPORT off from the entries. @FAULT_DEFAULTS@ and @DEFAULT_TOKEN@ must each
// stay alone on a line, since help_text replaces them with their line breaks. The numbers depend
// on each other: ten chunks of 7 bytes make the 70-byte frame, so chunk 9 carries offsets 63..69,
// which are the last payload byte, the command, the CRC and three bytes with no stated use. A
// 20-byte answer with 2 check bytes takes four chunks, states 0x40 to 0x43, the last holding one
// byte and six zeros.
const char kRules[] = R"(
STATUS REPORT
  While idle the token answers every GET_REPORT with the status report:
    byte 0 zero; 1..3 firmware major, minor, build; 4 programming sequence
    (pgm_seq); 5..6 touch-level word, low byte first; 7 the state byte.
  State byte flags: 0x80 write pending, 0x40 response ready, 0x20 awaiting
  touch, 0x1F the sequence number of a response chunk. Idle state is 0;
  while the token is busy, delays a response or awaits a touch it sends the
  status report with that flag. Every report the token sends is one poll.

FRAMES FROM THE HOST (SET_REPORT)
  A report with state 0x80+k (k = 0..9) is chunk k of a 70-byte frame: its
  7 data bytes go to frame offset 7k. Chunk 0 starts a new frame (the frame
  buffer is cleared, and whatever the token was doing ends). Later chunks
  must come in rising order: a chunk whose k is not above the last one's
  discards the frame, and one with no frame started is ignored. Chunks not
  sent stay zero. Chunk 9 completes the frame: payload = bytes 0..63,
  command = byte 64, bytes 65..66 = CRC-16 of the payload, low byte first
  (start 0xFFFF, reflected polynomial 0x8408, no final complement). A frame
  whose CRC does not match is ignored. Other state bytes are ignored, except:
  Reset report, state 0x8F: ends any frame, response, touch or busy wait;
  the token is idle again.

COMMANDS
  0x10 serial        answer: 4 bytes, the serial number most significant
                     byte first, then 2 check bytes
  0x13 capabilities  answer: the --capabilities bytes as they are, no check
  0x20, 0x28         answer: 16 bytes and 2 check bytes
  0x30, 0x38         answer: 20 bytes and 2 check bytes
  Check bytes: the ones' complement of the CRC-16 of the answer, low byte
  first. Challenge answers: the challenge is the 64-byte payload without its
  trailing zero bytes; slot 1's key serves 0x20 and 0x30, slot 2's 0x28 and
  0x38. 0x30 and 0x38 answer HMAC-SHA1 of the challenge under the slot's
  20-byte key; 0x20 and 0x28 answer the challenge's first 16 bytes
  (zero-padded) enciphered with AES-128 under the key's first 16 bytes.
  0x01, 0x03 (slot 1, 2 configuration: 52-byte record incl. check field,
  then a 6-byte access code, which is not checked), 0x08, 0x09 (NDEF),
  0x11 (device configuration), 0x12 (scan map): programming commands,
  no answer.
  Other codes are ignored.

PROGRAMMING
  0x01/0x03 with an all-zero record clear the slot's bit (0x01 or 0x02) in
  the touch-level word; with a record whose CRC-16 over its 52 bytes is the
  residue 0xF0B8 they set it; any other record is refused and nothing
  changes. 0x08, 0x09, 0x11 and 0x12 are always taken. A taken write then
  moves pgm_seq: up by one while a slot is programmed (255 wraps to 1),
  else to 0. With --refuse-writes nothing is ever taken. After any
  programming frame, write pending shows for --busy polls, then idle.

RESPONSES
  After a reading command the token shows write pending for --delay polls;
  a challenge command then shows awaiting touch as --touch or
  --touch-abandon say. Then each GET_REPORT returns the next 7 bytes of the
  answer with state 0x40 | seq: the chunks carry 0, 1, 2, ..., 31, 1, 2, ...
  (never 0 after the first), ceil(length / 7) of them, the last zero-padded.
  Then comes one report with state 0x40, sequence 0 and zero data, which
  ends the response; it repeats on every read until the reset report (or a
  new chunk 0). An empty answer sends only that ending report.

USB
  Each device sits on bus 1 (device numbers 2, 3, ...), speed 12 Mbit/s,
  configuration 1 with interface 0 (a token: HID class, one interrupt IN
  endpoint). libusb lists the devices in the order given. The faked usbfs
  behaves as Linux does where libusb can tell:
  - GETDRIVER names "usbhid" while a kernel driver is bound to interface 0,
    else fails with ENODATA (libusb: no driver active).
  - DISCONNECT unbinds it (ENODATA if none is bound). CONNECT binds it again
    and returns 1 when the device has --kernel-driver and interface 0 is
    not claimed; else it returns 0 (libusb: NOT_FOUND).
  - CLAIMINTERFACE fails with ENOENT for an interface other than 0 and with
    EBUSY while another open file holds the claim; claiming twice is no
    error. RELEASEINTERFACE fails with EINVAL for an interface not claimed.
    Closing the device drops its claims and its URBs, however the file is
    closed: by its program, or by the end of a program killed in the middle
    of an ioctl. A kernel driver that the file detached stays detached, as
    on Linux (libusb attaches it again itself, if asked to).
  - SETCONFIGURATION 1 configures the device (sysfs bConfigurationValue
    "1"), 0 or -1 unconfigures it (empty bConfigurationValue); anything
    else fails with EINVAL, and any value with EBUSY while the interface is
    claimed.
  Unlike Linux, a claim succeeds while a kernel driver is bound or the
  device is unconfigured, and configuring binds no driver: the driver and
  the configuration are separate settings, which tests read back from the
  counters.
  - Control transfers are answered as CONTROL REQUESTS says; SET_REPORT
    (bmRequestType 0x21, bRequest 0x09, wValue 0x0300, wIndex 0, wLength
    8) hands the report to the token, GET_REPORT (0xA1, 0x01, wValue
    0x0300, wIndex 0) returns the token's next report, cut to wLength. A
    URB whose buffer cannot hold wLength bytes behind its setup packet
    fails with EINVAL, as on Linux.
  Control transfers need no claim, as with usbfs.

DESCRIPTORS AND STRINGS
  Every device: a USB 2.0 device descriptor (bMaxPacketSize0 64) and one
  configuration (bus powered, 100 mA, no remote wakeup); bcdDevice is a
  token's firmware version (3.4.0 reads 0x0340), else 0x0100. A token's
  interface 0 is a HID boot keyboard (class 3, subclass 1, protocol 1)
  with a HID 1.11 descriptor and the interrupt IN endpoint 0x81 (8 bytes,
  10 ms); another device has one vendor-specific interface and no
  endpoint.
  A token's report descriptor: usage page 0xFF00 and --collections
  application collections with usages 1, 2, ...; the first holds the
  8-byte feature report, without a report id (21 bytes in all), the others
  are empty (5 bytes each). The HID descriptor's wDescriptorLength is its
  length; GET_DESCRIPTOR through usbfs, HIDIOCGRDESC and the sysfs
  report_descriptor record give the same bytes. hidapi lists one entry per
  collection, all with the same hidraw path.
  Strings: the language table (0x0409, English, United States) at index 0,
  then manufacturer 1, product 2 and serial number 3, each named in the
  device descriptor only while the device has it. A token has "@MANUFACTURER@",
  "@PRODUCT@" and its --serial in decimal unless --manufacturer,
  --product, --usb-serial or their --no- forms say otherwise; another
  device has only those it is given. sysfs holds them as the device's
  manufacturer, product and serial files (UTF-8), and the hid record's
  HID_NAME (manufacturer and product joined by a space, else
  "HID vvvv:pppp"; at most 127 bytes) and HID_UNIQ (the serial-number
  string, at most 63 bytes, else empty) are made from them as Linux makes
  them.

CONTROL REQUESTS
  A device answers on endpoint 0 as a full-speed device does; an IN
  request's answer is cut to wLength. It answers:
  - GET_STATUS of the device (0: bus powered, no remote wakeup), of
    interface 0 (0) and of endpoint 0 or a token's 0x81 (bit 0: halted);
  - SET_FEATURE and CLEAR_FEATURE ENDPOINT_HALT of a token's endpoint 0x81;
  - GET_CONFIGURATION (1, or 0 while unconfigured), GET_INTERFACE of
    interface 0 (alternate setting 0);
  - GET_DESCRIPTOR of the device, of configuration 0 and of its strings
    (the bytes of the sysfs descriptors record and string files), and,
    sent to a token's interface 0, of its HID (0x21) and report (0x22)
    descriptors;
  - a token's HID class requests to interface 0: SET_REPORT and GET_REPORT
    of the feature report (USB); SET_IDLE and GET_IDLE of report id 0 (the
    idle rate, 125 = 500 ms at first); SET_PROTOCOL 0 (boot) or 1 (report)
    and GET_PROTOCOL (1 at first). SETCONFIGURATION clears the halt and
    restores idle rate and protocol.
  Everything else stalls (EPIPE), as on a real full-speed HID device:
  GET_DESCRIPTOR of the device qualifier and the other-speed configuration
  (high-speed devices only), of a debug or BOS descriptor (no debug port,
  no link power management), of an interface or endpoint descriptor alone
  (they come inside the configuration), of a physical descriptor, of a
  string index or language the device lacks; SET_FEATURE of remote wakeup
  or test mode and the halt of endpoint 0; SET_INTERFACE (one alternate
  setting only); SYNCH_FRAME (no isochronous endpoint); SET_DESCRIPTOR;
  input and output reports and report ids other than 0; vendor requests;
  anything sent to an interface or endpoint the device lacks. Unlike a
  real device it stalls SET_ADDRESS and SET_CONFIGURATION sent as control
  transfers too: on Linux the host addresses the device, and usbfs's
  SETCONFIGURATION call (USB) chooses the configuration. Unlike Linux,
  the interface answers while the device is unconfigured, as it takes
  claims then.

HIDRAW
  A configured token with a kernel driver bound to interface 0
  (--kernel-driver) is also a Linux HID device, as hidapi's hidraw backend
  sees it: sysfs holds the interface record (class 3), a hid record (HID_ID,
  HID_NAME, HID_PHYS, HID_UNIQ, MODALIAS, report_descriptor: see
  DESCRIPTORS AND STRINGS) and a hidraw record with its node /dev/hidrawN
  (major 240). DISCONNECT through usbfs removes the hid and hidraw records
  and their node, CONNECT adds them back under a new hidraw number, as
  Linux may. A token without a driver has no hidraw node, so hidapi finds
  none; nor has an unconfigured one (--unconfigured, or SETCONFIGURATION
  0), which has no interface for a driver: the records come with
  configuration 1 while the driver is bound, and go with configuration 0.
  hidapi lists devices in the string
  order of their sysfs paths, the reverse of the order given.
  - HIDIOCGRDESCSIZE (asked once per hid_open_path) counts as an open,
    HIDIOCGRDESC copies as many bytes of the report descriptor as its size
    field asks for and leaves the size as it was (EINVAL past 4095), as
    Linux does.
  - HIDIOCSFEATURE(9) with report id 0 in byte 0 hands bytes 1..8 to the
    token as a SET_REPORT does; HIDIOCGFEATURE(9) writes the token's next
    report from byte 1, as a GET_REPORT does. Both return the bytes moved
    plus 1 (the report id), 9 for a whole report, and are logged and
    counted as the control transfers they stand for. Other ioctls: ENOTTY.
  - Faults act on both routes alike: a transfer rule makes the ioctl fail
    with its errno (ETIMEDOUT too, at once); --short=N:K makes it move K
    bytes (result K+1); --unplug=N fails it and every later ioctl on an open
    file with ENODEV and removes the hidraw node too; an open rule refuses
    the hidraw node as it refuses the usbfs node, with the same errno
    (hidapi: "Failed to open a device with path '/dev/hidrawN': " and the
    errno's text, e.g. "Permission denied" for EACCES).

FAULTS
  --fail=OP:N[+][:ERRNO] counts the calls of OP on its device from 1, failed
  ones included, and fails the N-th (with +, the N-th and every later one).
@FAULT_DEFAULTS@
    open       a failed open never reaches the device, so open rules always
               hold from the N-th open on. ENODEV or ENOENT remove the
               device node (libusb retries once after 10 ms, then says
               NO_DEVICE); EACCES puts a read-only sysctl in its place,
               which refuses a write open even to root, as a node without
               the user's access does (libusb: ACCESS); EIO a directory
               (libusb: IO). The hidraw node goes the same way.
               Opens are counted as they reach the device. Each failed
               open of a device node costs the umockdev 0.17 preload one of
               its fd slots for good (two with ENOENT/ENODEV, as libusb
               retries): a process aborts with "fd_map_add(): overflow"
               after about 50, so keep them few per process.
    transfer   EPIPE, EPROTO, EILSEQ, ETIME, ECOMM, ENOSR, EOVERFLOW,
               EREMOTEIO and ESHUTDOWN complete the transfer with that
               status (libusb: EPIPE is PIPE, EOVERFLOW OVERFLOW, the rest
               mostly IO); ETIMEDOUT never completes it, so libusb times out
               after its timeout while polling busily: keep such cases few;
               any other errno refuses the submission (libusb: ENODEV is
               NO_DEVICE, the rest IO). A failed transfer never reaches the
               token.
    getdriver, detach, attach, claim, release, setconfig: the ioctl fails
               with ERRNO.
  --short=N:K: the N-th control transfer moves K bytes. A GET_REPORT still
  takes the token's next report and delivers its first K bytes, leaving the
  rest of the host's buffer as it was; a SET_REPORT (any request with
  data for the device) cut short is lost. Other answers are cut likewise.
  --unplug=N: from the N-th control transfer on the device is gone: that
  transfer and every later call fail with ENODEV, and the device node is
  removed, so opening it again fails (libusb: NO_DEVICE). libusb keeps the
  device in its list: no hotplug event is sent (--unplug-at sends one).
  Token faults: --write-pending-stuck, --ready-drop, --bad-crc and
  --pad-response, above.

PLUGGING
  --plug-at=MS and --unplug-at=MS apply to the device added last, as every
  device option does, tokens and other devices alike; a device may have
  both, its unplug later than its plug, and any other option besides. The
  clock starts when COMMAND starts; what has not happened when COMMAND
  ends never does. A device with --plug-at is absent until its time: no
  sysfs records, no usbfs or hidraw node. Plugging in adds its records,
  parents first (the USB device, its interface and, for a configured token
  with --kernel-driver, the hid and hidraw records), with their nodes, each
  announced by an "add" uevent: libusb's hotplug reports the arrival, and
  a program that enumerates afresh (libusb's list in a new context,
  hidapi's hid_enumerate) finds the device. Unplugging removes the nodes
  and then the records, children first, each announced by a "remove"
  uevent: libusb's hotplug reports the device as left, every later call on
  a file still open fails with ENODEV (libusb: NO_DEVICE; hidapi: "No such
  device"), and the device cannot be opened again. Open rules, --unplug=N
  and the other faults count from the plugging in. A device keeps its
  place in the order given (sysfs name, device number) whenever it is
  plugged in. zmemu runs under the preload itself, as umockdev sends
  uevents only from a process that sees the testbed.

SHARED TOKENS
  Every process of COMMAND, and every open file in one, reaches the same
  token, over usbfs and hidraw alike: one state, one frame being received,
  one response being sent, as programs share a real token. A report that
  one process writes changes what the next report read by any process
  shows. Frames that two processes send at the same time mix as they would
  on a real token: the emulator keeps nothing apart but the claim of
  interface 0, which one open usbfs file holds at a time (see USB).

DEFAULT TOKEN
@DEFAULT_TOKEN@

FILES
  --stats: one line per device: "device I VVVV:PPPP", the calls of each
  operation as OP=N, driver=bound|none, claims_held=N, open_files=N,
  configuration=N, unplugged=yes|no (yes: not on the bus when COMMAND
  ended, gone or not yet plugged in), and for a token frames=N, pgm_seq=N,
  touch_level=N, resets=N. zmemu waits up to five seconds for the
  command's device files to be reported closed before it writes them.
  --log: one line per control transfer: "device I", in|out, bmRequestType,
  bRequest, wValue, wIndex, wLength, the first 8 data bytes as sent or
  returned (zeros where fewer moved),
  and "-> R": the bytes moved, or a negative errno (-ETIMEDOUT: never
  completed; others as the faults above).

IN-PROCESS USE
  emu/emulator.h: zmemu::Bus takes the same device options as words and
  exposes every device's transfers, counters and token state.

SIGNALS AND DESCRIPTORS
  COMMAND starts as it would without zmemu: the signals that zmemu was
  started with ignored (as under nohup) stay ignored, every other signal is
  at its default (SIGPIPE included, which the testbed ignores in zmemu),
  the signal mask is the one zmemu was started with, and the open file
  descriptors are those zmemu was started with, none of the testbed's.
  SIGINT, SIGTERM and SIGHUP sent to zmemu go on to COMMAND (one that the
  terminal sends to its foreground jobs reaches COMMAND by itself); zmemu
  waits for COMMAND, removes the testbed, and ends as COMMAND did: by the
  same signal when COMMAND died of it, else with the status below. SIGQUIT
  reaches COMMAND alone: zmemu ignores it while COMMAND runs.

EXIT STATUS
  COMMAND's exit status; 128+N when it was killed by signal N; 125 for a
  usage error of zmemu, a --help text that cannot be written ("zmemu: write
  error: " and the reason), a bus that cannot be built, a shim that cannot
  be preloaded (see above), or (when COMMAND succeeded) a --stats or --log
  file that cannot be written; 126 when COMMAND cannot be run; 127 when
  COMMAND is not found.
)";

// The paragraph of DEFAULT TOKEN, filled a little narrower than the rest,
// as it always was.
const char kDefaultToken[] =
    "serial @SERIAL@, firmware @VERSION@, pgm_seq @PGM_SEQ@, touch level @TOUCH_LEVEL@ "
    "(both slots programmed), capabilities @CAPABILITY_BYTES@, slot 1 key @KEY1@, "
    "slot 2 key @KEY2@, @COLLECTION_COUNT@, strings \"@MANUFACTURER@\", \"@PRODUCT@\" and "
    "\"@SERIAL@\", no kernel driver, configured, no faults.";

// Puts text in place of marker, the one of them in *where.
void put(std::string &where, std::string_view marker, const std::string &text) {
    where.replace(where.find(marker), marker.size(), text);
}

}  // namespace

// Builds the whole text in memory and returns it; nothing is printed here. It works on copies of
// the literals, so a second call starts from unfilled markers again. The markers given to put must
// be present in the text: find returns npos for a missing one, and std::string::replace then
// throws std::out_of_range. A marker renamed in a literal must therefore be renamed here too, or
// the call ends in that exception instead of a help text. Of a marker that occurs twice, put
// replaces the first and leaves the second, so markers that repeat are left to with_defaults.
std::string help_text() {
    // Large enough for two 32-bit values of whatever size. The 4 in %04x is a least width, not a
    // greatest: four-digit ids give 9 characters and a closing zero, 10 bytes, while the longest
    // output would be 8 + 1 + 8 characters and the zero, 18 bytes. If the format grows, snprintf
    // cuts the text at the buffer's end without an error, because its result is not looked at
    // here.
    char family[64];
    // The macro has to expand to a braced list with at least one constant. The array takes its
    // length from that list, and a constant that does not fit an int is refused at compile time,
    // because braces allow no narrowing. Only the first element is used below: the help names it
    // as the id that a bare --token gets. The order of the list therefore matters: an id put in
    // front changes the default that is printed here, while one added at the end leaves this text
    // as it is.
    constexpr int ids[] = ZM_PRIMARY_PRODUCT_IDS;
    // Zero padding keeps both ids at four digits at least, so ids 0x0a and 0x10 would read
    // 000a:0010. The casts are there because %x expects an unsigned int and a variadic call does
    // not convert its arguments to what the format asks for: ids[0] is an int, and the type of the
    // vendor macro depends on how its constant is written. The result has the VID:PID form, in hex
    // and without 0x, that the --token entry describes, so a reader can use it as an argument of
    // that option.
    std::snprintf(family, sizeof family, "%04x:%04x", unsigned(ZM_PRIMARY_VENDOR_ID),
                  unsigned(ids[0]));
    // put changes its string in place, so it needs a copy that can be written to; the literal is
    // const and stays as it is for the next call. The copy is made from a plain character array
    // and ends at the first zero byte, so a zero byte within the literal would cut off the rest of
    // this part without any error.
    std::string intro = kIntro;
    // With four-digit ids the 8 characters of the marker become 9, so its line in the --token
    // entry grows by one column. put does not wrap the text again: the line breaks around the
    // marker stay as typed, and the line must have room for the value. The parentheses around it
    // belong to the literal. This has to be done before the parts are joined, because the
    // with_defaults pass at the end covers the rules and not the intro.
    put(intro, "@FAMILY@", family);
    // Kept apart from intro because the option entries go between the two and because this part
    // alone gets the final with_defaults pass. Two kinds of marker are in it. Those replaced by
    // the next two statements stand for whole paragraphs, which have to be wrapped once their
    // wording is known. @MANUFACTURER@ and @PRODUCT@ stand inside sentences whose lines were
    // broken by hand, and stay in place until the return statement.
    std::string rules = kRules;
    // The marker goes together with its line break, so the filled paragraph must end its own last
    // line, or the entry for open that follows would be joined to it. The marker starts in column
    // 0, so the indent has to come with the filled text as well. The opening words and the full
    // stop are added before fill, so that wrapping counts them; fault_defaults_help supplies what
    // stands between and should not end in a full stop itself. The default errnos come from that
    // function, so a changed default needs no edit in kRules.
    put(rules, "@FAULT_DEFAULTS@\n", fill("Without ERRNO: " + fault_defaults_help() + ".", 2));
    // The defaults go in before the wrapping, since a value need not be as long as its marker:
    // @COLLECTION_COUNT@ alone takes 18 columns. Filled first, the lines would be broken by the
    // markers' lengths and come out uneven once the values replaced them. kDefaultToken names
    // @SERIAL@ twice, which put could not serve, as it replaces one occurrence. The 74 is the
    // narrower width that the comment on kDefaultToken speaks of; the fault paragraph above leaves
    // that argument at its default. The empty line before FILES is a separate line break in kRules
    // and stays.
    put(rules, "@DEFAULT_TOKEN@\n", fill(with_defaults(kDefaultToken), 2, 74));
    // The order is fixed by the ends of the parts: the intro closes with the heading DEVICE
    // OPTIONS, the option entries belong right under it, and the rules open with a line break of
    // their own. The with_defaults pass fills the names left in DESCRIPTORS AND STRINGS. It also
    // runs over the two paragraphs just inserted, so their text must not hold a marker by
    // accident. Nothing is wrapped after this pass: @MANUFACTURER@ takes 14 columns and @PRODUCT@
    // 9, and a longer default string makes its line in that section longer by the difference.
    return intro + options_help() + with_defaults(rules);
}

}  // namespace zmemu
