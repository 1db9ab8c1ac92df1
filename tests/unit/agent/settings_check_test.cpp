#include "agent/settings_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/setting_table.h"
#include "agent_fixture.h"
#include "base/profile.h"

namespace {

struct ini_file {
    own_folder folder;
    std::string name = folder / "agent.ini";
    explicit ini_file(const std::string& text) { std::ofstream(name) << text; }
    std::string faults() const {
        std::string all;
        for (const setting_fault& fault : settings_faults(name.c_str())) {
            all += fault_line(name.c_str(), fault).substr(name.size() + 1) +
                   (fault.ends_start ? " END\n" : "\n");
        }
        return all;
    }
};

struct fault_case {
    const char* section;
    const char* lines;
    std::vector<std::string> told;  // each in the one line that is expected; none: no line
};

TEST(settings_check, tells_each_name_that_nobody_knows_and_each_value_that_nobody_understands) {
    const std::string long_line = "hw = " + std::string(260, 'x') + "\n";
    const fault_case cases[] = {
        {"TCP/IP",
         "port = abc\n",
         {"2: [TCP/IP] port = 'abc'", "a port that the system chooses", "0 to 65535"}},
        {"TCP/IP", "port = 70000\n", {"'70000'", "a port that the system chooses"}},
        {"TCP/IP", "port = -1\n", {"'-1'", "a port that the system chooses"}},
        {"TCP/IP", "port = 2300x\n", {"'2300x'", "taken instead: port 2300:"}},
        {"TCP/IP", "port = 10.0.0.1:2300x\n", {"taken instead: port 2300:"}},
        {"TCP/IP", "port = [::1]:2300\n", {}},
        {"TCP/IP", "cp = server\n", {"host:port"}},
        {"TCP/IP", "connect = soon\n", {"'soon'", "alarm counts"}},
        {"TCP/IP", "connwait = 0\n", {"taken instead: 1:", "a number from 1 on"}},
        {"TCP/IP", "send_thread = io\n", {}},
        {"tcp/ip", "RecvBufferSize = 2m\n", {}},
        {"TCP/IP", "RecvBufferSize = 2G\n", {"taken instead: 2:", "K or M"}},
        {"GLOBAL",
         "logcount = many\n",
         {"logcount = 'many'", "taken instead: 0:", "a number from 0 to 32767"}},
        {"GLOBAL", "logcount = 40000\n", {"taken instead: 32767:"}},
        {"GLOBAL", "logcount = 3 ; three\n", {"taken instead: 3:", "the comment on a line of its own"}},
        {"GLOBAL", "logcuont = 5\n", {"2: [GLOBAL] logcuont is no key", "write logcount if that was meant"}},
        {"GLOBAL", "port = 2300\n", {"write port in section [TCP/IP] if that was meant"}},
        {"GLOBAL", "no_such_thing = 1\n", {"no_such_thing is no key", "docs/configuration.md"}},
        {"GLOBAL", "logcount=1\nlogcount=2\n", {"3: [GLOBAL] logcount stands in line 2 already"}},
        {"GLOBAL", "logcount\n", {"holds no '='"}},
        {"GLOBAL", "EventVersion = 3\n", {"taken instead: 1:", "1 to 2"}},
        {"GLOBAL", "ReportMode = 689\n", {"taken instead: 6:", "octal"}},
        {"GLOBAL", "KillSignal = HUP\n", {"taken instead: SIGKILL:", "TERM, ABRT"}},
        {"GLOBAL", "language = (E,1)\n", {"language letters"}},
        {"GLOBAL", "sigterm = yes \n", {"has blanks at its end", "taken instead: no:"}},
        {"GLOBAL", "FT_Owner = user\nlog Count = 4\nhelplib =\n", {}},
        {"GLOBAL", long_line.c_str(), {"longer than 256"}},
        {"STARTCMD", "start_type = xyz\n", {"taken instead: batch:", "fork, vfork or batch"}},
        {"STARTCMD", "stdin_dummy = YES\n", {"taken instead: no:", "write yes or no"}},
        {"TRACE", "all_trace = high\n", {"taken instead: 0:", "one digit"}},
        {"TRACE", "job_debug = 10\n", {"taken instead: 1:"}},
        {"GLOBL", "logcount = 5\n", {"1: [GLOBL] is no section", "[GLOBAL]"}},
        {"VARIABLES", "MY_OWN = what I like\n", {}},
        {"USERID", "bob = NOSTART\n", {"bob = 'NOSTART'", "START or NO_START"}},
        {"QX_USER", "bob = START\n", {"bob: the key is no number"}},
        {"CP_LIST", "2217 = host\n", {}},
        {"MAIL", "smtp_password = x\n", {}},
        {"MAIL", "smtp_pasword = s3cret\n", {"write smtp_password if that was meant"}},
        // What protects is not guessed.
        {"GLOBAL", "login_check = maybe\n", {"login_check = 'maybe'", "yes or no", "END"}},
        {"GLOBAL", "hardened = ja\n", {"'ja'", "yes or no", "END"}},
        {"GLOBAL", "hardened = true\n", {"'true'", "END"}},
        {"GLOBAL", "allow_agentshell = on\n", {"END"}},
        {"GLOBAL", "listenerUID = nobody\n", {"'nobody'", "a number", "END"}},
        {"MISC", "authentication = ldap\n", {"'ldap'", "PAM or local", "END"}},
        {"GLOBAL", "userid_type = INCLUDED\n", {"'INCLUDED'", "EXCL or INCL", "END"}},
        {"GLOBAL", "QX_user_type = only\n", {"'only'", "EXCL or INCL", "END"}},
        {"GLOBAL",
         "userid_type = incl\nlogin_check = YE\nhardened = n\nallow_agentshell = 0\nlistenerUID = 0\n",
         {}},
        {"MISC", "authentication = pam\n", {}},
    };
    for (const fault_case& one : cases) {
        const std::string told = ini_file("[" + std::string(one.section) + "]\n" + one.lines).faults();
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), one.told.empty() ? 0 : 1) << one.lines << told;
        for (const std::string& part : one.told) {
            EXPECT_NE(told.find(part), std::string::npos) << part << " in " << told;
        }
        EXPECT_EQ(told.find(" END") != std::string::npos, !one.told.empty() && one.told.back() == "END")
            << told;
        EXPECT_EQ(told.find("s3cret"), std::string::npos) << told;
    }
    const std::string twice =
        ini_file("logcount=1\n[GLOBAL]\n; three\n\n[MAIL]\n[global]\nnonsense=1\n").faults();
    EXPECT_EQ(twice.find("1: logcount stands before the first section"), 0u) << twice;
    EXPECT_NE(twice.find("6: [global] this section stands in line 2 already"), std::string::npos) << twice;
    EXPECT_EQ(twice.find("nonsense"), std::string::npos) << "nobody reads it: " << twice;
}

TEST(settings_check, finds_nothing_in_the_sample) {
    EXPECT_EQ(settings_faults(QX_SOURCE_DIR "/share/qxxjlnx.ini").size(), 0u);
    own_context own;
    copy_text(own.pcx->IniFile, QX_SOURCE_DIR "/share/qxxjlnx.ini");
    char limit[64];
    m_getProfileString(own.pcx.get(), "MISC", "TraceFileSize", "0", limit, sizeof limit);
    EXPECT_GT(settings_size_value(limit), 0) << "a trace that was forgotten fills no disk";
}

// On standard error and in the log, and the agent takes what it always took.
TEST(settings_check, tells_at_the_start_and_ends_it_for_what_protects) {
    struct start_case {
        const char* lines;
        const char* told;
        int number;
        const char* insert;
    };
    for (const start_case& one :
         {start_case{"logcount=many\n", ":2: [GLOBAL] logcount = 'many'", 0, ""},
          {"hardened=ja\n", ":2: [GLOBAL] hardened = 'ja'", 2000024, "hardened|GLOBAL|"}}) {
        installed_agent agent;
        agent.sections.insert(std::string("[GLOBAL]\n").size(), one.lines);
        testing::internal::CaptureStderr();
        ASSERT_NE(agent.init(), nullptr);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(agent.error.qx_msgnr, one.number);
        EXPECT_STREQ(agent.error.qx_msgInsert, one.insert);
        EXPECT_NE(said.find(agent.ini() + one.told), std::string::npos) << said;
        const std::string log = agent.log_text();
        EXPECT_NE(log.find(agent.ini() + one.told), std::string::npos) << log;
    }
}

TEST(settings_check, a_protecting_switch_that_is_spoiled_later_takes_the_safe_side) {
    installed_agent agent;
    ASSERT_NE(agent.init(), nullptr);
    const auto with_line = [&](const std::string& line) {
        std::ofstream(agent.ini()) << "[GLOBAL]\n" << line << "\n";
        return ReadLoginCheck(agent.pcx);
    };
    EXPECT_EQ(with_line("login_check = no"), 0);
    EXPECT_EQ(with_line("login_check = yes"), 1);
    EXPECT_EQ(logged_count(-1), 0);
    EXPECT_EQ(with_line("login_check = maybe"), 1);
    EXPECT_EQ(logged_count(-1), 1);
    EXPECT_EQ(with_line(""), 0);
}

TEST(settings_check, no_line_of_the_ini_file_shows_a_secret) {
    struct line_case {
        const char* section;
        const char* key;
        const char* value;
        const char* shown;
    };
    for (const line_case& one :
         {line_case{"VARIABLES", "API_TOKEN", "abc", "API_TOKEN=***"},
          {"VARIABLES", "MY_SECRET", "abc", "MY_SECRET=***"},
          {"VARIABLES", "PROXY", "http://me:abc@host/", "PROXY=http://me:***@host/"},
          {"VARIABLES", "QX_EX_PATH_TEMP", "../temp", "QX_EX_PATH_TEMP=../temp"},
          {"MAIL", "smtp_password", "abc", "smtp_password=***"},
          {"MAIL", "smtp_pasword", "abc", "smtp_pasword=***"},
          {"GLOBAL", "companykey", "abc", "companykey=***"},
          {"AUTHORIZATION", "KeyStore", "./KStore.ini", "KeyStore=./KStore.ini"},
          {"MISC", "authentication", "PAM", "authentication=PAM"},
          {"STARTCMD", "Bourne-Shell", "run --password abc", "Bourne-Shell=run --password ***"}}) {
        EXPECT_EQ(clean_setting_line(one.section, one.key, one.value), one.shown);
    }
    installed_agent agent;
    agent.sections += "API_TOKEN=s3cret\n";
    ASSERT_NE(agent.init(), nullptr);
    LOG_IniFile(agent.pcx);
    EXPECT_NE(agent.log_text().find("    API_TOKEN=***"), std::string::npos) << agent.log_text();
    EXPECT_EQ(agent.log_text().find("s3cret"), std::string::npos) << agent.log_text();
}

}  // namespace
