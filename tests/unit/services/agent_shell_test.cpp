// The service console: every row, what is hidden, what reaches the outside.
#include "services/agent_shell.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "channels/messages.h"
#include "log/log.h"
#include "log/trace.h"
#include "messages/conversion.h"
#include "messages/frame.h"
#include "messages/records_report.h"
#include "messages/view.h"
#include "own_context.h"

namespace {

struct shell_test : ::testing::Test {
    own_context context;
    own_folder folder;
    EX_PCX* pcx = context.pcx.get();
    ccm_context_t* ccm = nullptr;
    msgconv_ctx_t conversion;
    std::string output = folder / "output";

    void SetUp() override {
        ASSERT_EQ(ccm_open(pcx, &ccm, nullptr), 0);
        pcx->ccm = ccm;
        msgconv_open(&conversion, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
        pcx->pcx_msgctx = &conversion;
        copy_text(pcx->IniFile, folder / "agent.ini");
        copy_text(pcx->pcx_TmpFolder, folder.path);
        ASSERT_EQ(CreateLogHandle(pcx), 0);
        agent_shell_set_sources({});
    }
    void TearDown() override {
        DeleteLogHandle(pcx);
        ccm_msg_emptying_queues(ccm);
        ccm_channel_closeall(ccm);
        ccm_close(ccm, nullptr);
        msgconv_close();
    }
    std::string run(const std::string& request) {
        remove(output.c_str());
        process_agent_shell_command(output.c_str(), request.c_str());
        return read_text(output);
    }
};

TEST_F(shell_test, every_row_answers_with_its_title) {
    std::string help;
    int code = 0;
    for (const agent_command* row = agent_commands; row->code != kwd_last; ++row) {
        EXPECT_EQ(row->code, code++);
        help += row->help;
        help += "\n";
        if (row->code == kwd_cmd_abort_agent) {
            continue;
        }
        const std::string text = run(row->name);
        const bool whole = row->code == kwd_cmd_destroy_rtrace_eyec;
        EXPECT_TRUE(text.starts_with(std::string(whole ? row->help : row->name) + "\n")) << text;
    }
    EXPECT_EQ(code, 30);
    EXPECT_EQ(run("get_commands"), "GET_COMMANDS\n" + help);
    for (const char* name :
         {"GET_HANDLES", "GET_PERF_INFO", "GET_TCP_HANDLES", "GET_FTS", "GET_EVENTS", "GET_REPORTS",
          "GET_LOG_DUMP", "GET_TRC_DUMP", "DUMP", "SET_INI_PARAM a=b", "SET_FTX_PARAM"}) {
        EXPECT_NE(run(name).find("\nNot yet implemented\n"), std::string::npos) << name;
    }
}

TEST_F(shell_test, commands_show_the_agent_as_it_is) {
    EXPECT_EQ(run("  get_version  "), std::string("GET_VERSION\n") + qx_version + "\n");
    EXPECT_EQ(run("GET_INI"), "GET_INI\npath=" + folder.path + "/agent.ini\n");
    EXPECT_EQ(run("GET_AGENT_PID"), "GET_AGENT_PID\nagent pid=" + std::to_string(getpid()) + ";\n");
    EXPECT_EQ(run("GET_SOCKETS"), "GET_SOCKETS\n");
    int size = 0;
    EXPECT_EQ(sscanf(run("GET_MEMORY").c_str(), "GET_MEMORY\nsize=%d", &size), 1);
    EXPECT_GT(size, 1000);

    int before = 0, after = 0;
    ASSERT_EQ(sscanf(run("GET_OPENFD_COUNT").c_str(),
                     "GET_OPENFD_COUNT\nregular=%*d; socket=%*d; dir=%*d; symlink=%*d; pipe=%d", &before),
              1);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(sscanf(run("GET_HANDLE_COUNT").c_str(),
                     "GET_HANDLE_COUNT\nFile=%*d; Socket=%*d; Directory=%*d; Symlink=%*d; Pipe=%d", &after),
              1);
    EXPECT_EQ(after, before + 2);
    close(ends[0]);
    close(ends[1]);

    for (int i = 0; i < 16; ++i) {
        pcx->trcFlgs[i] = '0';
    }
    pcx->trc_file_limit = 5;
    EXPECT_EQ(run("GET_TRACE_OPTIONS"), "GET_TRACE_OPTIONS\n0000000000000000,FILE,5,\n");
    pcx->trc_file_limit = 3U << 30;
    EXPECT_EQ(run("GET_TRACE_OPTIONS"), "GET_TRACE_OPTIONS\n0000000000000000,FILE,2147483647,\n");
    char trigger[] = "U1\xFF";
    pcx->trc_trigger_text = trigger;
    pcx->trc_trigger_type = 'M';
    pcx->trc_flag = TRC_SETTING_MEMORY;
    pcx->trc_max_size = 16;
    EXPECT_EQ(run("GET_TRACE_OPTIONS"), "GET_TRACE_OPTIONS\n0000000000000000,MEMORY,16,M,5531FF\n");
    pcx->trc_trigger_text = nullptr;

    agent_shell_sources sources;
    sources.each_job = [](agent_shell_job_taker take, void* place) {
        take(place, {42, 'R', "JOBS.A\n", "4711"});
    };
    agent_shell_set_sources(sources);
    EXPECT_EQ(run("GET_JOBS"), "GET_JOBS\nahidnr=00000042; status=R; name=JOBS.A.; procid=4711;\n");
}

TEST_F(shell_test, no_secret_is_shown) {
    const struct {
        const char* line;
        const char* shown;
    } rows[] = {
        {"HOME=/root", "HOME=/root"},
        {"PWD=/root", "PWD=/root"},
        {"PASSWORD=abc", "PASSWORD=***"},
        {"smtp_password=abc=def", "smtp_password=***"},
        {"AWS_SECRET_ACCESS_KEY=abc", "AWS_SECRET_ACCESS_KEY=***"},
        {"MYSQL_PWD=abc", "MYSQL_PWD=***"},
        {"GH_TOKEN=abc", "GH_TOKEN=***"},
        {"CompanyKey=00FF", "CompanyKey=***"},
        {"URL=https://me:my:p@ss/w@host/x", "URL=https://me:***@host/x"},
        {"PROXY=http://host:80/", "PROXY=http://host:80/"},
        {"URL=https://ghp_abc@host/x", "URL=https://***@host/x"},
        {"URL=HTTP://abc@host", "URL=HTTP://***@host"},
        {"URL=ssh://git@host/x http://host/a@b", "URL=ssh://git@host/x http://host/a@b"},
        {"CMD=mysql --password=abc -u me", "CMD=mysql --password=*** -u me"},
        {"CMD=x --password abc --user me", "CMD=x --password *** --user me"},
        {"CMD=x -passwd 'a b' y", "CMD=x -passwd '***' y"},
        {"JAVA_OPTS=-Ddb.password=abc -Xmx1g", "JAVA_OPTS=-Ddb.password=*** -Xmx1g"},
        {"CONN=Server=s;Pwd=abc;X=1", "CONN=Server=s;Pwd=***;X=1"},
        {"JSON={\"token\": \"abc\", \"n\": 1}", "JSON={\"token\": \"***\", \"n\": 1}"},
        {"HEADER=Authorization: Bearer abc", "HEADER=Authorization: ***"},
        {"X=-----BEGIN RSA PRIVATE KEY-----abc", "X=***"},
        {"SET_INI_PARAM smtp_password='abc'", "SET_INI_PARAM smtp_password=***"},
    };
    for (const auto& row : rows) {
        const std::string shown = as_clean_line(row.line);
        EXPECT_EQ(shown, row.shown) << row.line;
    }
    setenv("QX_UNIT_PASSWORD", "geheim4711", 1);
    setenv("QX_UNIT_URL", "ftp://a:geheim4711@b", 1);
    const std::string environment = run("GET_ENV");
    EXPECT_NE(environment.find("\nQX_UNIT_PASSWORD=***\n"), std::string::npos);
    EXPECT_EQ(environment.find("geheim4711"), std::string::npos);
    copy_text(pcx->exName, "AGENT\x01");
    const std::string dump = run("GET_PCX_DUMP");
    EXPECT_NE(dump.find("AGENT."), std::string::npos);
}

TEST_F(shell_test, requests_that_are_none) {
    EXPECT_EQ(run(""), "");
    EXPECT_EQ(run("   "), "");
    EXPECT_NE(access(output.c_str(), F_OK), 0);
    EXPECT_EQ(run("no_such %s%n thing"), "Agent Command 'NO_SUCH' is not implemented\n");
    EXPECT_EQ(run("GET_VERSIO"), "Agent Command 'GET_VERSIO' is not implemented\n");
    EXPECT_EQ(run("GET_VERSION2").substr(0, 13), "Agent Command");
    EXPECT_EQ(run(std::string(5000, 'x')).substr(0, 16), "Agent Command 'X");
    EXPECT_EQ(process_agent_shell_command(output.c_str(), " "), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(process_agent_shell_command((folder / "none/output").c_str(), "GET_VERSION"), -1);
    EXPECT_EQ(errno, ENOENT);
    // Half an output is none.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    const rlimit small{100, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = process_agent_shell_command(output.c_str(), "GET_COMMANDS");
    const int number = errno;
    setrlimit(RLIMIT_FSIZE, &unlimited);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(number, EFBIG);
    EXPECT_NE(access(output.c_str(), F_OK), 0);
    run("GET_VERSION");
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    // A link that waits at the file's name leads nowhere.
    write_text(folder / "target", "mine");
    remove(output.c_str());
    ASSERT_EQ(symlink((folder / "target").c_str(), output.c_str()), 0);
    process_agent_shell_command(output.c_str(), "GET_VERSION");
    EXPECT_EQ(read_text(folder / "target"), "mine");
}

TEST_F(shell_test, what_strangers_put_in_the_way_is_moved_away) {
    if (!runs_as_root()) {
        return;
    }
    const uid_t stranger = 12345;
    const auto make_pipe = [](const char* path) { return mkfifo(path, 0600); };
    const auto make_folder = [](const char* path) { return mkdir(path, 0700); };
    ASSERT_EQ(chmod(folder.path.c_str(), 01777), 0);
    for (int (*make)(const char*) : {+make_pipe, +make_folder}) {
        remove(output.c_str());
        ASSERT_EQ(make(output.c_str()), 0);
        ASSERT_EQ(chown(output.c_str(), stranger, stranger), 0);
        ASSERT_EQ(process_agent_shell_command(output.c_str(), "GET_SOCKETS"), 0) << errno;
        EXPECT_EQ(read_text(output), "GET_SOCKETS\n");
    }
    remove(output.c_str());
    ASSERT_EQ(mkdir(output.c_str(), 0700), 0);
    EXPECT_EQ(process_agent_shell_command(output.c_str(), "GET_SOCKETS"), -1) << "the agent's own";
    EXPECT_EQ(errno, EEXIST);
    const auto entries = std::filesystem::directory_iterator(folder.path);
    EXPECT_EQ(std::distance(begin(entries), end(entries)), 3) << "two were moved, and no half file is left";
}

TEST_F(shell_test, simulate_takes_its_fourth_word) {
    EXPECT_EQ(run("SIMULATE SETLOGFILESIZE = 7"), "SIMULATE\nnew log file size 7 MB\n");
    EXPECT_EQ(ZULOGG_GetLogFileSize(pcx->logHnd), 7ULL << 20);
    const std::string text = run("SIMULATE SETLOGFILESTARTTIME = 2026.2.3");
    EXPECT_TRUE(text.starts_with(
        "SIMULATE\nparsed values: year=2026, month=2, day=3\nlog start time set to 2026-02-03 00:00:00("))
        << text;
    EXPECT_NE(ZULOGG_GetLogFileStartTime(pcx->logHnd), 0);
    EXPECT_NE(run("SIMULATE SETLOGFILESTARTTIME = 9999.2.3").find("(2533"),
              std::string::npos);  // far behind 2^31
    for (const char* bad : {"SIMULATE SETLOGFILESIZE 7", "SIMULATE SETLOGFILESIZE = x", "SIMULATE",
                            "SIMULATE SETLOGFILESTARTTIME = 2026.13.1", "SIMULATE setlogfilesize = 9"}) {
        EXPECT_EQ(run(bad).find("new log"), std::string::npos) << bad;
    }
    EXPECT_EQ(ZULOGG_GetLogFileSize(pcx->logHnd), 7ULL << 20);
}

TEST_F(shell_test, put_bin_sends_the_file) {
    ccm_channel_t* channel = nullptr;
    ASSERT_EQ(ccm_channel_new_entry(ccm, &channel, nullptr), 0);
    channel->type = CH_TYPE_SERVER;
    copy_text(channel->name, ccm_name_server);
    ccm_channel_chain(ccm, channel);
    pcx->pcx_flag |= PCX_FLAG_SERVER_CHANNEL;
    const std::string file = folder / "content";
    write_text(file, "the content");
    EXPECT_NE(run("PUT_BIN 100,STORE,RES,y," + file).find("11 bytes"), std::string::npos);
    const ccm_msg_t* msg = ccm->sendq.first;
    ASSERT_NE(msg, nullptr);
    frame_body items;
    const unsigned char* body = msg->msg_start + frame_header_size;
    ASSERT_EQ(frame_parse_body(body, static_cast<size_t>(msg->len) - frame_header_size, &items, nullptr), 0);
    const message_view view = view_message(body + items.offset, items.length);
    const auto record = view_record<MSG_TYPE_BIN_PUT>(view);
    EXPECT_EQ(get_text(record.header.msg_typ), "BIN_PUT");
    EXPECT_EQ(get_text(record.name), "STORE");
    EXPECT_EQ(get_text(record.subname), "RES");
    EXPECT_EQ(record.overwrite, 'Y');
    EXPECT_EQ(record.header.i2Mandant, 100);
    EXPECT_EQ(view_text(view, sizeof record, record.file_name_len), "content");
    EXPECT_EQ(view_text(view, record.content_dist, record.content_len), "the content");
    for (const std::string& bad :
         {std::string("PUT_BIN"), std::string("PUT_BIN 100,S,R,Y"), "PUT_BIN x,S,R,Y," + file,
          "PUT_BIN 100,S,R,J," + file, std::string("PUT_BIN 100,S,R,Y,relative"),
          "PUT_BIN 100,S,R,Y," + folder.path, std::string("PUT_BIN 1,S,R,Y,/dev/zero")}) {
        ccm_msg_emptying_queues(ccm);
        run(bad);
        EXPECT_EQ(ccm->sendq.first, nullptr) << bad;
    }
}

TEST_F(shell_test, abort_ends_the_process) {
    EXPECT_EXIT(run("ABORT_AGENT"), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
