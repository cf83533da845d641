// What crosses the wire comes back as it left: statuses with every kind of argument and the
// no-chain mark, properties of every type, change queues resolved in another viewpoint, and names
// that find nothing there.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd_ipc_net.h"
#include "chd_ipc_wire.h"
#include "chd_test/session_fixture.h"
#include "ipc_design.h"

namespace {

using T = Chd_client;

TEST(Wire, StatusesKeepEveryCodeArgumentAndMark) {
    Core_status in;
    in.push(0x792F0001, "DELAY");
    in.push(0x792F0081, "DELAY", "guard");
    in.push(0x792F0084, 42L);
    in.push(0x792F0082, static_cast<char const*>(nullptr));
    in.set_no_chain(true);
    in.push(CHD_FAILED);
    capnp::MallocMessageBuilder message;
    chd_wire::write_status(in, message.initRoot<::Status>());
    Core_status out;
    out.push(0x1234);  // replaced
    chd_wire::read_status(message.getRoot<::Status>().asReader(), out);
    ASSERT_EQ(out.count(), in.count());
    for (long i = 0; i < in.count(); ++i) {
        SCOPED_TRACE(i);
        Core_status_msg const* a = in.message(i);
        Core_status_msg const* b = out.message(i);
        EXPECT_EQ(a->code(), b->code());
        EXPECT_EQ(a->nargs(), b->nargs());
        EXPECT_EQ(a->no_chain(), b->no_chain());
        for (int j = 0; j < a->nargs(); ++j) {
            EXPECT_EQ(a->arg(j).kind(), b->arg(j).kind());
            EXPECT_EQ(a->arg(j).text(), b->arg(j).text());
            EXPECT_EQ(a->arg(j).text_is_null(), b->arg(j).text_is_null());
            EXPECT_EQ(a->arg(j).value(), b->arg(j).value());
        }
    }
    // An empty status stays empty: no error, nothing allocated.
    capnp::MallocMessageBuilder empty;
    chd_wire::write_status(Core_status(), empty.initRoot<::Status>());
    chd_wire::read_status(empty.getRoot<::Status>().asReader(), out);
    EXPECT_TRUE(out.empty());
}

TEST(Wire, PropertiesOfEveryType) {
    Orvo_prop_name const name("P");
    std::vector<Orvo_prop> props = {
        Orvo_prop(),
        Orvo_prop(name),
        Orvo_prop::make_str(name, "text with %s and \\n"),
        Orvo_prop::make_int(name, -7),
        Orvo_prop::make_real(name, 2.5e-300),
        Orvo_prop::make_null(name),
        Orvo_prop::make_extended(name, "ext", ORVO_PROP_EXT_400),
        Orvo_prop::make_extended(name, Orvo_prop::deleted_str, ORVO_PROP_DELETED),
    };
    Orvo_prop int7(name);
    int7.set_int_value(9, ORVO_PROP_INT7);
    props.push_back(int7);
    for (Orvo_prop const& p : props) {
        SCOPED_TRACE(p.prop_type());
        capnp::MallocMessageBuilder message;
        chd_wire::write_prop(p, message.initRoot<::Prop>());
        EXPECT_EQ(chd_wire::read_prop(message.getRoot<::Prop>().asReader()), p);
    }
}

class Wire_design : public Chd_session_test {
  protected:
    void SetUp() override { ASSERT_TRUE(chd_test::load_text(ipc_test::DESIGN, vpt)); }
    void TearDown() override { release(); }
};

TEST_F(Wire_design, AChangeQueueIsResolvedInTheReceivingViewpoint) {
    Pelk_store other_store;
    Orvo_design_viewpoint__Ref other;
    {
        Pelk_store_scope scope(other_store);
        ASSERT_TRUE(chd_test::load_text(ipc_test::DESIGN, other));
    }
    Chd_change_list queue;
    queue.set_ba_mgr_id(1);
    queue.set_clear_ba(true);
    queue.set_prim_or_param(true);
    Chd_history_mark mark;
    mark.step = Chd_history_mark::REDO;
    mark.serial = 0xFEDCBA9876543210ull;
    mark.who = "tool \"b\"";
    queue.set_history_mark(mark);
    queue.append_change(cursor_in(vpt, "/U1"), Orvo_prop::make_real("DELAY", 1.5),
                        Orvo_prop::make_real("DELAY", 2.5), true, T::CHD_CHANGE_PROP, true, false,
                        1);
    queue.append_change(cursor_in(vpt, "/N1", Orvo_design_viewpoint::REF_NET),
                        Orvo_prop(Orvo_prop_name("X")), Orvo_prop::make_str("X", "y"), false,
                        T::CHD_ADD_PROP, false, true, 0);
    queue.append_change(Orvo_design_cursor(), Orvo_prop::make_str("TECH", "cmos"),
                        Orvo_prop::make_str("TECH", "ttl"), false, T::CHD_CHANGE_PRIM_PROP, false,
                        false, 0);
    capnp::MallocMessageBuilder message;
    chd_wire::write_change_queue(&queue, message.initRoot<::ChangeQueue>());
    Chd_change_list out;
    Core_status status;
    ASSERT_TRUE(chd_wire::read_change_queue(message.getRoot<::ChangeQueue>().asReader(),
                                            other.get(), "peer", out, status));
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(out.ba_mgr_id(), 1);
    EXPECT_TRUE(out.clear_ba());
    EXPECT_TRUE(out.prim_or_param());
    EXPECT_EQ(out.history_mark().step, Chd_history_mark::REDO);
    EXPECT_EQ(out.history_mark().serial, mark.serial);
    EXPECT_EQ(out.history_mark().who, mark.who);
    ASSERT_EQ(out.nitems(), 3);
    for (long i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Chd_change_item const* a = queue.item(i);
        Chd_change_item const* b = out.item(i);
        EXPECT_EQ(Recording_client::path_of(a->design_cursor()),
                  Recording_client::path_of(b->design_cursor()));
        EXPECT_EQ(
            b->design_cursor().link() == nullptr ? nullptr : b->design_cursor().link()->viewpoint(),
            a->design_cursor().link() == nullptr ? nullptr : other.get());
        EXPECT_EQ(a->old_prop(), b->old_prop());
        EXPECT_EQ(a->new_prop(), b->new_prop());
        EXPECT_EQ(a->point(), b->point());
        EXPECT_EQ(a->change_type(), b->change_type());
        EXPECT_EQ(a->conn_change(), b->conn_change());
        EXPECT_EQ(a->prim_exception(), b->prim_exception());
        EXPECT_EQ(a->ba_mgr_id(), b->ba_mgr_id());
    }
    EXPECT_EQ(out.item(1)->design_cursor().position_flags(),
              static_cast<unsigned>(Orvo_design_link::POS_NET));
    other.reset();
}

TEST_F(Wire_design, NamesThatFindNothingAreRefused) {
    capnp::MallocMessageBuilder message;
    auto q = message.initRoot<::ChangeQueue>();
    q.setPresent(true);
    auto items = q.initItems(1);
    items[0].initCursor().setPath("/NO_SUCH");
    items[0].getCursor().setKind(Orvo_design_viewpoint::REF_INSTANCE);
    items[0].setChangeType(T::CHD_CHANGE_PROP);
    Chd_change_list out;
    Core_status status;
    EXPECT_FALSE(chd_wire::read_change_queue(q.asReader(), vpt.get(), "unix:/x", out, status));
    EXPECT_EQ(status.code(0), CHD_FAILED);
    EXPECT_EQ(status.code(1), CHD_IPC_UNKNOWN_OBJECT);
    EXPECT_EQ(status.arg_text(1, 0), "/NO_SUCH");
    EXPECT_EQ(status.arg_text(1, 1), "unix:/x");

    // A change type no operation has.
    items[0].getCursor().setPath("/U1");
    items[0].setChangeType(99);
    status.reset();
    EXPECT_FALSE(chd_wire::read_change_queue(q.asReader(), vpt.get(), "p", out, status));
    EXPECT_EQ(status.arg_text(1, 0), "change type 99");

    // A history step no queue has.
    items[0].setChangeType(T::CHD_CHANGE_PROP);
    q.setHistoryStep(3);
    status.reset();
    EXPECT_FALSE(chd_wire::read_change_queue(q.asReader(), vpt.get(), "p", out, status));
    EXPECT_EQ(status.arg_text(1, 0), "history step 3");
    q.setHistoryStep(0);

    // A stored object nobody has.
    capnp::MallocMessageBuilder ref_message;
    auto ref = ref_message.initRoot<::StoredRef>();
    ref.setPath("/design/models/NO_SUCH");
    Pelk_idable__Ref found;
    status.reset();
    EXPECT_FALSE(chd_wire::read_stored(ref.asReader(), "p", found, status));
    EXPECT_TRUE(found.null());
    EXPECT_EQ(status.code(1), CHD_IPC_UNKNOWN_OBJECT);
}

// A name is the whole text a peer sent: one with a zero byte in it is no name here, even when
// the part before the zero names something.
TEST_F(Wire_design, NamesWithAZeroByteFindNothing) {
    std::string const path("/U1\0/U2", 7);
    capnp::MallocMessageBuilder message;
    auto c = message.initRoot<::Cursor>();
    c.setPath(kj::StringPtr(path.c_str(), path.size()));
    c.setKind(Orvo_design_viewpoint::REF_INSTANCE);
    Orvo_design_cursor dc;
    Core_status status;
    EXPECT_FALSE(chd_wire::read_cursor(c.asReader(), vpt.get(), "p", dc, status));
    EXPECT_FALSE(dc.is_valid());
    EXPECT_EQ(status.code(1), CHD_IPC_UNKNOWN_OBJECT);
    // The part before the zero is a name that is found.
    c.setPath("/U1");
    status.reset();
    EXPECT_TRUE(chd_wire::read_cursor(c.asReader(), vpt.get(), "p", dc, status));
    EXPECT_TRUE(dc.is_valid());

    Orvo_ba_mgr__Ref const manager = vpt->ba_mgr(0);
    ASSERT_FALSE(manager.null());
    std::string const stored = manager->do_pathname().to_string();
    capnp::MallocMessageBuilder ref_message;
    auto ref = ref_message.initRoot<::StoredRef>();
    Pelk_idable__Ref found;
    ref.setPath(kj::StringPtr(stored.c_str(), stored.size()));
    status.reset();
    EXPECT_TRUE(chd_wire::read_stored(ref.asReader(), "p", found, status));
    EXPECT_FALSE(found.null());
    std::string const padded = stored + std::string("\0x", 2);
    ref.setPath(kj::StringPtr(padded.c_str(), padded.size()));
    status.reset();
    EXPECT_FALSE(chd_wire::read_stored(ref.asReader(), "p", found, status));
    EXPECT_TRUE(found.null());
    EXPECT_EQ(status.code(1), CHD_IPC_UNKNOWN_OBJECT);
}

// A peer's timing lines and its tool's name are printed on this process's terminal: what could
// drive the terminal (escape sequences, other control characters, C1 controls in UTF-8) is
// printed as '?', text and other UTF-8 as it stands.
TEST(Wire, APeersTextIsPrintedWithoutControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    Case const cases[] = {
        {"CHD TIME: 0.01 s\tverify\n", "CHD TIME: 0.01 s\tverify\n"},
        {"\x1b]0;owned\x07\x1b[2J", "?]0;owned??[2J"},
        {std::string("a\0b\r\x7f", 5), "a?b??"},
        {"\xc2\x9b" "31m \xc2\xa0 caf\xc3\xa9", "?31m \xc2\xa0 caf\xc3\xa9"},
        {"\xc2", "\xc2"},
        {"", ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(chd_wire::printable(c.in.data(), c.in.size()), c.out);
    }
}

// A few hundred bytes can hold a list of millions of empty messages: statuses and status queues
// beyond what the library writes are refused as messages that do not decode, before anything
// is allocated for them; up to the bound they are read.
TEST(Wire, StatusesBeyondTheBoundAreRefusedAsUndecodable) {
    long const max = chd_wire::MAX_STATUS_MESSAGES;
    struct Case {
        char const* name;
        std::vector<long> statuses;  // messages in each; one status: a plain status
        bool queue;
        bool read;
    };
    std::vector<Case> const cases = {
        {"a status at the bound", {max}, false, true},
        {"a status past the bound", {max + 1}, false, false},
        {"a queue at the bound", {max / 2, max / 2}, true, true},
        {"a queue of statuses each within it, past it together", {max / 2, max / 2 + 1}, true,
         false},
        {"a queue of too many statuses", std::vector<long>(chd_wire::MAX_QUEUED_STATUSES + 1, 0),
         true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        capnp::MallocMessageBuilder message;
        bool ok = false;
        kj::Maybe<kj::Exception> failure;
        if (c.queue) {
            auto q = message.initRoot<::StatusQueue>();
            q.setPresent(true);
            auto list = q.initStatuses(static_cast<unsigned>(c.statuses.size()));
            for (unsigned i = 0; i < list.size(); ++i)
                list[i].initMsgs(static_cast<unsigned>(c.statuses[i]));
            failure = kj::runCatchingExceptions([&] {
                Chd_status_list* read = chd_wire::read_status_queue(q.asReader());
                ok = read != nullptr && read->nitems() == static_cast<long>(c.statuses.size());
                delete read;
            });
        } else {
            auto s = message.initRoot<::Status>();
            s.initMsgs(static_cast<unsigned>(c.statuses[0]));
            Core_status status;
            status.push(0x1234);
            failure = kj::runCatchingExceptions([&] {
                chd_wire::read_status(s.asReader(), status);
                ok = status.count() == c.statuses[0];
            });
            if (!c.read) {
                EXPECT_EQ(status.code(), 0x1234u);  // left as it was
            }
        }
        EXPECT_EQ(failure == nullptr, c.read);
        EXPECT_EQ(ok, c.read);
    }
}

// Cap'n Proto checks a pointer when it is read: a status whose list of messages lies outside
// its message throws there, and the status it was to replace is left whole.
TEST(Wire, AStatusThatDoesNotDecodeLeavesTheStatusAsItWas) {
    // One segment of two words: the root (no data, one pointer) and a list pointer 1000 words
    // past the segment's end.
    capnp::word raw[3];
    uint32_t const table[2] = {0, 2};
    uint64_t const root = uint64_t(1) << 48;
    uint64_t const list = 1 | (uint64_t(1000) << 2) | (uint64_t(7) << 32) | (uint64_t(4) << 35);
    static_assert(sizeof raw == 24, "three words");
    std::memcpy(static_cast<void*>(&raw[0]), table, 8);
    std::memcpy(static_cast<void*>(&raw[1]), &root, 8);
    std::memcpy(static_cast<void*>(&raw[2]), &list, 8);
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(raw, 3));
    Core_status status;
    status.push(0x1234, "kept");
    auto failure =
        kj::runCatchingExceptions([&] { chd_wire::read_status(reader.getRoot<::Status>(), status); });
    EXPECT_NE(failure, nullptr);
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.code(), 0x1234u);
    EXPECT_EQ(status.arg_text(0, 0), "kept");
}

// The proofs of the handshake are what tools of other builds check: their form is fixed (an
// independent HMAC-SHA256 of the same label and nonces gives these values).
TEST(Wire, HandshakeProofsHaveAFixedFormAndOneDirection) {
    std::string const secret = "correct horse battery staple";
    std::string const client(32, '\x01');
    std::string const server(32, '\x02');
    auto hex = [](std::string const& bytes) {
        static char const digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    std::string const from_client =
        chd_ipc_proof(secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(client), chd_ipc_bytes(server));
    std::string const from_server =
        chd_ipc_proof(secret, Chd_ipc_side::SERVER, chd_ipc_bytes(client), chd_ipc_bytes(server));
    EXPECT_EQ(hex(from_client), "37762d06e8b4a2538c53e7146d3d3f31a52f248f4fa90891ed4108c5f70179a1");
    EXPECT_EQ(hex(from_server), "1930d8b691796449004bfd85d77db937a441d7103480605dba6ec832b035e55c");
    // Swapping the nonces does not turn one side's proof into the other's.
    EXPECT_NE(
        chd_ipc_proof(secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(server), chd_ipc_bytes(client)),
        from_server);
    // Nonces of another size give no proof at all; proofs of another size never match.
    EXPECT_EQ(chd_ipc_proof(secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(client.substr(1)),
                            chd_ipc_bytes(server)),
              "");
    EXPECT_EQ(chd_ipc_proof("", Chd_ipc_side::CLIENT, chd_ipc_bytes(client), chd_ipc_bytes(server)),
              "");
    EXPECT_TRUE(chd_ipc_same_proof(from_client, chd_ipc_bytes(from_client)));
    EXPECT_FALSE(chd_ipc_same_proof(from_client, chd_ipc_bytes(from_client.substr(0, 31))));
    EXPECT_FALSE(chd_ipc_same_proof("", chd_ipc_bytes(std::string())));
    std::string a, b;
    ASSERT_TRUE(chd_ipc_fresh_nonce(a));
    ASSERT_TRUE(chd_ipc_fresh_nonce(b));
    EXPECT_EQ(a.size(), CHD_IPC_NONCE_BYTES);
    EXPECT_NE(a, b);
}

}  // namespace

// Which addresses keep their traffic on this machine, and so may carry plain TCP without asking.
TEST(Wire, PlainTcpBeyondLoopbackIsRefusedUnlessAllowed) {
    struct Case {
        char const* address;
        bool loopback;
    };
    Case const cases[] = {
        {"tcp:127.0.0.1:1", true},        {"tcp:127.9.8.7:1", true},
        {"tcp:localhost:1", true},        {"tcp:[::1]:1", true},
        {"tcp:[::ffff:127.0.0.1]:1", true}, {"tcp:0.0.0.0:1", false},
        {"tcp:*:1", false},               {"tcp:[::]:1", false},
        {"tcp:192.0.2.1:1", false},       {"tcp:[2001:db8::1]:1", false},
        {"tcp:builder.example:1", false}, {"tcp:128.0.0.1:1", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.address);
        Chd_ipc_address addr;
        Core_status status;
        ASSERT_TRUE(chd_ipc_parse_address(c.address, addr, status));
        EXPECT_EQ(addr.loopback(), c.loopback);
        EXPECT_EQ(chd_ipc_plain_tcp_allowed(addr, false, status), c.loopback);
        if (!c.loopback) {
            ASSERT_EQ(status.count(), 2);
            EXPECT_EQ(status.code(1), CHD_IPC_PLAIN_TCP_REFUSED);
            EXPECT_EQ(status.arg_text(1, 0), c.address);
        }
        Core_status allowed;
        EXPECT_TRUE(chd_ipc_plain_tcp_allowed(addr, true, allowed));
        // Under TLS the address does not matter.
        std::string const tls = std::string("tls:") + (c.address + 4);
        Chd_ipc_address secure;
        ASSERT_TRUE(chd_ipc_parse_address(tls, secure, allowed));
        EXPECT_TRUE(secure.tls);
        EXPECT_TRUE(chd_ipc_plain_tcp_allowed(secure, false, allowed));
        EXPECT_TRUE(allowed.empty());
    }
}

// The event loop is its first user's; another thread's call must answer nothing rather than
// let the transport's refusal escape as an exception.
TEST(Ipc_loop, AnotherThreadIsAnsweredWithoutRunningTheLoop) {
    Chd_ipc_loop::poll();  // made on this thread
    bool answered = true, listened = true;
    Chd_ipc_remote* connected = nullptr;
    uint32_t listen_code = 0, connect_code = 0;
    std::thread other([&] {
        Chd_ipc_loop::run_for(5);
        Chd_ipc_loop::poll();
        answered = Chd_ipc_loop::run_until([] { return false; }, 5);
        Chd_ipc_options options;
        options.address = "unix:/nonexistent/chd-other-thread";
        Core_status status;
        Chd_ipc_server server;
        listened = server.listen(options, status);
        listen_code = status.code(1);
        Core_status again;
        connected = Chd_ipc_remote::connect(nullptr, Core_rstr("x"), false, options, again);
        connect_code = again.code(1);
    });
    other.join();
    EXPECT_FALSE(answered);
    EXPECT_FALSE(listened);
    EXPECT_EQ(connected, nullptr);
    EXPECT_EQ(listen_code, uint32_t(CHD_IPC_LISTEN_FAILED));
    EXPECT_EQ(connect_code, uint32_t(CHD_IPC_CONNECT_FAILED));
    EXPECT_TRUE(Chd_ipc_loop::run_until([] { return true; }, 0));
}
