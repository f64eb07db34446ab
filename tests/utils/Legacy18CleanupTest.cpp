// Removal of the 1.8 leftovers: the list itself, and a run in the router.

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimRouter.h"
#include "upgrader/utils/Legacy18Cleanup.h"
#include "upgrader/utils/Legacy18Files.h"

using simtest::Journal;
using simtest::PathExists;
using simtest::UpgradeLogMessages;
using simtest::WriteFile;
using testing::ElementsAre;
using testing::ElementsAreArray;
using vexo::upgrader::utils::kLegacy18DirectoryCommands;
using vexo::upgrader::utils::kLegacy18FileGroups;
using vexo::upgrader::utils::Post1_9UpgradeCleanup;

namespace {

// The record of what 1.8 left behind, written as that record lists it: each
// directory with its entry count and its entries, in the order of deletion.
struct GroupCase {
    const char* name;
    size_t position;  // among the groups
    // Written out separately from the entries, so the group's own count is checked against a
    // number that does not come from splitting the text.
    size_t count;
    const char* directory;
    const char* entries;  // ", " between entries
};

// Adjacent string literals are joined into one, so each piece that is continued has to end with a
// comma or two names would fuse. Entries may contain a subdirectory, as in rsyslog/omruleset.so,
// and are relative to the group's directory. The counts add up to 11 + 25 + 135 + 22 + 4 + 183 + 2
// + 33 + 34 = 449, the total checked further down.
const GroupCase kGroupCases[] = {
    {"Bin", 0, 11, "/bin/",
     "vrrpd, tar, catv, df, ping, zcat, gunzip, addgroup, deluser, delgroup, adduser"},
    {"Sbin", 1, 25, "/sbin/",
     "ss, arp, xxd, chat, genl, pppd, hotplug, ifstat, pppstats, watchdog, "
     "generate-modprobe.conf, udevsettle, lnstat, udevcontrol, udevtrigger, nstat, adjtimex, "
     "rtacct, rtstat, fsck.minix, insmod.static, pppoe-discovery, pppdump, ctstat, mkfs.minix"},
    {"UsrBin", 2, 135, "/usr/bin/",
     "lex, tic, toe, nand2bin, infotocap, pcap-config, ubiattach, gdbus-codegen, nanddump, "
     "gresource, glib-compile-resources, nandtest, ssh-agent, snmpgetnext, flex, sftp, tack, "
     "tput, tset, vlan, traptoemail, jffs2dump, glib-genmarshal, rfdformat, hostid, ubidetach, "
     "hostapd, snmpnetstat, zadu_local_auth, snmpinform, doc_loadbios, glib-mkenums, "
     "glib-gettextize, snmpcheck, snmpdelta, mtdinfo, net-snmp-cert, glib-compile-schemas, "
     "ipf-mod.pl, pfi2bin, snmptable, ubiformat, length, nftldump, ssh-keyscan, flash_info, "
     "flash_lock, dos2unix, net-snmp-create-v3-user, agentxtrap, crontab, flash_erase, "
     "libusb-config, rfddump, nandwrite, captoinfo, snmpbulkwalk, ftl_format, ubicrc32.pl, "
     "encode_keychange, snmpget, snmpset, snmptop, snmpusm, ubicrc32, ftl_check, gsettings, "
     "gpg-zip, snmptranslate, udevinfo, unix2dos, udevtest, ubimkvol, curl-config, cksum, "
     "ubirmvol, ubirsvol, gio-querymodules, gdbus, infocmp, mib2c, mkpfi, gtester-report, "
     "nftl_format, mkbootenv, ubimirror, gobject-query, tftpd, tkmib, unubi, curve_keygen, xmlwf, "
     "serve_image, mib2c-update, fixproc, ssh-add, slogin, flash_unlock, snmpdf, snmpps, "
     "ubiupdatevol, flash_otp_dump, flash_otp_info, checkbandwidth, flashcp, startx, docfdisk, "
     "snmpstatus, pddcustomize, ubigen, ubinfo, gtester, mtd_debug, arping, hostapd_cli, "
     "recv_image, bin2nand, c_rehash, sumtool, ubirename, snmp-bridge-mib, pfiflash, "
     "net-snmp-config, mkfs.jffs2, snmpconf, snmppcap, snmpping, snmptest, snmptrap, snmpvacm, "
     "snmpwalk, flash_eraseall, snmpbulkget, ubinize, mkfs.ubifs"},
    {"UsrSbin", 3, 22, "/usr/sbin/",
     "iptables-multi, racoonctl, sshd, avahi-dnsconfd, udevmonitor, plainrsa-gen, "
     "ip6tables-multi, tcpdump, brctl, crond, diald, telnetd, httpd, racoon, inetd, lsusb, "
     "setkey, pptpsetup, dnsmasq, setlogcons, dhcpcd, libee-convert"},
    {"UsrLibTc", 4, 4, "/usr/lib/tc/",
     "pareto.dist, paretonormal.dist, experimental.dist, normal.dist"},
    {"UsrLib", 5, 183, "/usr/lib/",
     "libcrypto.so, libffi.la, libffi.so, libgio-2.0.so.0.3600.4, libglib-2.0.so.0, libc.so, "
     "libxtables.so.0.0.0, libm.so, libz.so, libnetsnmp.so.30.0.3, libtermcap.so, "
     "libffi.so.6.0.4, libpanel.so.5.3, libnetsnmp.so.30, libpthread.so_orig, libconfuse.so.1, "
     "libnetsnmp.so.40.0.0, libnss_nisplus.so, libssh_threads.so.4.4.4, libgmodule-2.0.so, "
     "libusb-1.0.so.0.1.0, libgmp.so, libzmq.la, libzmq.so, libite.so.3, libpopt.so.0.0.0, "
     "libgio-2.0.so, libnss_compat.so, libavahi-glib.so.1.0.2, libBrokenLocale.so, "
     "libnetsnmphelpers.so.30.0.3, libnetsnmptrapd.so, libite.so.3.0.0, libnetsnmpagent.so, "
     "libospf.la, libospf.so, libfastjson.so, libusb-1.0.so.0, libnetsnmphelpers.so, "
     "libbfd-2.20.1.20100303.so, libnetsnmpmibs.so.30, libavahi-common.so.3.5.3, libncurses.so, "
     "libnetfilter_conntrack.so.3.2.0, libnetsnmphelpers.so.40.0.0, rsyslog/lmstrmsrv.so, "
     "rsyslog/omruleset.so, libglib-2.0.so, libcurses.so, libssh_threads.so.4, libproc-3.2.7.so, "
     "libxtables.so.0, libstdc++.so, libnetsnmpagent.so.30, libite.la, libite.so, libmenu.so, "
     "libvolume_id.so, libdl.so, libee.so, libnfnetlink.so, libexpat.so.0, libpthread.so, "
     "libee.so.0, libdmallocth.so, libnss_dns.so, libcurl.so, libfastjson.so.4.2.0, "
     "libdmallocxx.so, librt.so, terminfo, libestr.so, libusb-1.0.so, libgthread-2.0.so.0, "
     "libncurses.so.5, libmenu.so.5.3, libgio-2.0.so.0, libgmp.so.3.4.4, libncurses.so.5.3, "
     "libgobject-2.0.so, libmnl.so, libdaemon.la, libdaemon.so, libmsgpackc.so.2.0.0, "
     "libresolv.so, libssl.so.1.0.0, libcrypto.so.1.0.0, libnsl.so, libdmallocthcxx.so, "
     "libavahi-core.so.7.0.2, libssh.so.4.4.4, libzebra.la, libzebra.so, libmsgpackc.so.2, "
     "libconfuse.la, libconfuse.so, libnetfilter_conntrack.so, libhavege.so.1.1.0, libpopt.so, "
     "libgobject-2.0.so.0.3600.4, libgthread-2.0.so, libduma.so.0.0.0, libpanel.so.5, "
     "libxtables.so, libavahi-glib.so.1, libglib-2.0.so.0.3600.4, libnetsnmpagent.so.30.0.3, "
     "libgmodule-2.0.so.0, libzmq.so.3, libusb-0.1.so.4.4.0, libnetsnmptrapd.so.30.0.3, "
     "libnetsnmpagent.so.40.0.0, libform.so.5.3, libnetsnmp.so, libutil.so, liblldpctl.la, "
     "libform.so.5, libexpat.so, libform.so, libmsgpackc.la, libmsgpackc.so, libexpat.so.0.5.0, "
     "libnetsnmptrapd.so.40.0.0, libcurl.so.4.0.0, libcurl.so.4.6.0, libuuid.so, "
     "libnetsnmptrapd.so.30, liblzo2.so, libssh.so, libssl.so, libssp.so, "
     "libgthread-2.0.so.0.3600.4, libmnl.so.0.0.1, libanl.so, libmenu.so.5, libnetsnmpmibs.so, "
     "libnss_nis.so, libpthread.so.bak, libbfd.so, libz.so.1, libnss_hesiod.so, libgmp.so.3, "
     "libzmq.so.3.1.0, libconfuse.so.1.0.0, libmsgpack.so.3, libnetsnmphelpers.so.30, "
     "libnetsnmphelpers.so.40, libusb-0.1.so.4, libnetsnmpmibs.so.30.0.3, libduma.so, libpcap.so, "
     "libhavege.so.1, libnss_files.so, libusb.so, libmsgpack.so.3.0.0, libavahi-core.la, "
     "libavahi-core.so, libssh_threads.so, libnetsnmpmibs.so.40.0.0, libpanel.so, "
     "libavahi-common.la, libavahi-common.so, libdmalloc.so, liblldpctl.so.4.8.0, libz.so.1.2.3, "
     "libzebra.so.0.0.0, libgmodule-2.0.so.0.3600.4, libthread_db.so, libgobject-2.0.so.0, "
     "libee.so.0.0.0, libc.so_orig, libmsgpack.la, libmsgpack.so, libc.so.bak, libhavege.la, "
     "libhavege.so, libzebra.so.0, libffi.so.6, libavahi-glib.la, libpcap.so.1.2.1, "
     "libavahi-glib.so, libpcap.so.1.7.4, libcrypt.so"},
    {"UsrLibexec", 6, 2, "/usr/libexec/", "sftp-server, ssh-keysign"},
    {"UsrShare", 7, 33, "/usr/share/",
     "Ssh.bin, info/msmtp.info, info/quagga.info, info/quagga.info-1, info/quagga.info-2, "
     "snmp/mib2c.perl.conf, snmp/mib2c.check_values_local.conf, snmp/mib2c.access_functions.conf, "
     "snmp/snmp_perl_trapd.pl, snmp/mib2c.mfd.conf, snmp/mib2c.org-mode.conf, "
     "snmp/mib2c.raw-table.conf, snmp/mib2c.notify.conf, snmp/mib2c.table_data.conf, "
     "snmp/mib2c.old-api.conf, snmp/mib2c.create-dataset.conf, snmp/mib2c.container.conf, "
     "snmp/mib2c.column_storage.conf, snmp/mib2c.conf, snmp/mib2c.iterate.conf, "
     "snmp/mib2c.array-user.conf, snmp/mib2c.check_values.conf, snmp/mib2c.iterate_access.conf, "
     "snmp/mib2c.genhtml.conf, snmp/mib2c.scalar.conf, snmp/mib2c.column_enums.conf, "
     "snmp/mib2c.column_defines.conf, snmp/mib2c.int_watch.conf, "
     "bash-completion/completions/gresource, bash-completion/completions/lldpcli, "
     "bash-completion/completions/gsettings, bash-completion/completions/gdbus, usb.ids"},
    {"Etc", 8, 34, "/etc/",
     "avahi/avahi-dnsconfd.action, busybox.conf, devfsd.conf, exports, hosts.allow, hosts.deny, "
     "inetd.conf, inittab, ipsec.d/aacerts, ipsec.d/cacerts, ipsec.d/certs, ipsec.d/crls, "
     "ipsec.d/oscpcerts, ipsec.d/private, iptables-gw, iptables-gw-once, ltib-release, mdev.conf, "
     "mime.types, modprobe.conf, printcap, profile.orig, securetty.orig, termcap, "
     "udev/rules.d/05-udev-early.rules, udev/rules.d/10-imx.rules, udev/rules.d/40-alsa.rules, "
     "udev/rules.d/50-udev-default.rules, udev/rules.d/60-persistent-input.rules, "
     "udev/rules.d/60-persistent-storage-tape.rules, udev/rules.d/60-persistent-storage.rules, "
     "udev/rules.d/80-drivers.rules, udev/rules.d/95-udev-late.rules, udhcpd.conf"},
};

// Used twice: against the command list itself and against the journal of a real run. Both
// comparisons are ordered, so a new or moved command has to take the same place here.
const char* const kExpectedCommands[] = {
    "rm -rf /usr/etc",
    "rm -rf /usr/certs",
    "rm -rf /usr/lib/avahi",
    "rm -rf /usr/lib/libffi-3.2.1",
    "rm -rf /usr/lib/diald",
    "rm -rf /usr/lib/cmake",
    "rm -rf /usr/lib/glib-2.0",
    "rm -rf /usr/lib/engines",
    "rm -rf /usr/lib/pkgconfig",
    "rm -rf /usr/lib/gio",
    "rm -rf /usr/libexec/xtables",
    "rm -rf /usr/var",
    "rm -rf /usr/misc",
    "rm -rf /usr/private",
    "rm -rf /usr/share/doc",
    "rm -rf /usr/share/terminfo",
    "rm -rf /usr/share/glib-2.0",
    "rm -rf /usr/share/tabset",
    "rm -rf /usr/share/gdb",
    "rm -rf /usr/share/zsh",
    "rm -rf /usr/share/curl",
    "rm -rf /usr/share/aclocal",
    "rm -rf /usr/share/snmp/mib2c-data",
    "rm -rf /usr/share/snmp/snmpconf-data",
    "rm -rf /usr/local",
    "rm -rf /etc/rc.d",
    "rm -rf /etc/hotplug",
    "rm -rf /etc/hotplug.d",
    "rm -rf /etc/ipsec.d/examples",
    "rm -rf /etc/ssh",

};

// Cuts at commas and drops one leading space, so "vrrpd, tar" gives "vrrpd" and "tar". A name that
// itself holds a comma cannot be written this way.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        // front() needs a non-empty item, so the text must not contain two commas in a row.
        items.push_back(item.substr(item.front() == ' ' ? 1 : 0));
    }
    return items;
}

// Builds full paths from the list that the cleanup uses, not from the record above. The group
// tests tie the two together, so the run tests can rely on this list for their setup and their
// checks.
std::vector<std::string> ListedFiles() {
    std::vector<std::string> paths;
    for (const auto& group : kLegacy18FileGroups) {
        for (size_t i = 0; i < group.count; ++i) {
            // Directory and entry are joined without a separator, so the directory has to end in a
            // slash: "/usr/share/" and "snmp/mib2c.conf" give "/usr/share/snmp/mib2c.conf".
            paths.push_back(std::string(group.directory) + group.entries[i]);
        }
    }
    return paths;
}

std::vector<std::string> Trees() {
    std::vector<std::string> trees;
    for (const char* command : kLegacy18DirectoryCommands) {
        // Cuts off the first seven characters without checking them, so "rm -rf /usr/etc" becomes
        // "/usr/etc". This holds only while each command has that prefix and names a single path,
        // which the comparison with kExpectedCommands pins down.
        trees.push_back(std::string(command).substr(std::string("rm -rf ").size()));
    }
    return trees;
}

class Legacy18Group : public testing::TestWithParam<GroupCase> {};

TEST_P(Legacy18Group, HoldsTheRecordedEntriesInOrder) {
    // Has to be fatal: with a position past the end, the next line would index outside the array.
    ASSERT_LT(GetParam().position, std::size(kLegacy18FileGroups));
    const auto& group = kLegacy18FileGroups[GetParam().position];
    EXPECT_STREQ(group.directory, GetParam().directory);
    EXPECT_EQ(group.count, GetParam().count);
    // Copying into strings makes the comparison one of text; the raw arrays hold pointers. The
    // range is taken from the group's own count, so a wrong count changes what is compared as well
    // as failing the check above.
    const std::vector<std::string> entries(group.entries, group.entries + group.count);
    EXPECT_THAT(entries, ElementsAreArray(Split(GetParam().entries)));
}

INSTANTIATE_TEST_SUITE_P(Legacy18, Legacy18Group, testing::ValuesIn(kGroupCases),
                         simtest::CaseName());

TEST(Legacy18List, HasNineGroupsOf449DistinctFilesAnd30Trees) {
    // The group tests look only at positions that the record names, so a tenth group would go
    // unnoticed without this check.
    EXPECT_EQ(std::size(kLegacy18FileGroups), std::size(kGroupCases));
    const std::vector<std::string> paths = ListedFiles();
    EXPECT_EQ(paths.size(), 449u);
    // A set drops duplicates, so a path listed twice, even through two different groups, makes it
    // smaller than the vector.
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
    // ElementsAreArray checks length and order as well as text, so this fails on a swapped pair of
    // commands too.
    EXPECT_THAT(std::vector<std::string>(std::begin(kLegacy18DirectoryCommands),
                                         std::end(kLegacy18DirectoryCommands)),
                ElementsAreArray(kExpectedCommands));
    EXPECT_EQ(std::size(kLegacy18DirectoryCommands), 30u);
}

TEST(Post1_9UpgradeCleanup, RemovesEveryListedFileAndTreeAndNothingElse) {
    for (const std::string& path : ListedFiles()) {
        WriteFile(path, "1.8\n");
    }
    for (const std::string& tree : Trees()) {
        // The file sits two levels down, so the tree goes away only if the removal is recursive.
        WriteFile(tree + "/sub/file", "1.8\n");
    }
    // Each kept file lies next to listed ones: libcrypto.so.3 beside libcrypto.so and
    // libcrypto.so.1.0.0, ipsec.secrets beside ipsec.d/certs, snmpd.conf beside the mib2c files.
    // Removal by name prefix or of a whole directory would take them too.
    WriteFile("/usr/lib/libcrypto.so.3", "kept\n");
    WriteFile("/etc/ipsec.d/ipsec.secrets", "kept\n");
    WriteFile("/usr/share/snmp/snmpd.conf", "kept\n");
    // Starts the record afresh, so that the journal compared below covers the cleanup alone and
    // not the setup.
    simtest::ClearJournal();

    EXPECT_TRUE(Post1_9UpgradeCleanup());

    for (const std::string& path : ListedFiles()) {
        EXPECT_FALSE(PathExists(path)) << path;
    }
    for (const std::string& tree : Trees()) {
        EXPECT_FALSE(PathExists(tree)) << tree;
    }
    // The last two are not created here and have to be part of the simulated router already.
    // mtd_debug is listed under /usr/bin only, so its namesake in /usr/sbin shows that the group's
    // directory counts and not just the file name.
    for (const char* kept : {"/usr/lib/libcrypto.so.3", "/etc/ipsec.d/ipsec.secrets",
                             "/usr/share/snmp/snmpd.conf", "/bin/sh", "/usr/sbin/mtd_debug"}) {
        EXPECT_TRUE(PathExists(kept)) << kept;
    }
    // The journal holds the 30 tree commands and nothing more, so the 449 files are deleted
    // without a command of their own.
    EXPECT_THAT(Journal(), ElementsAreArray(kExpectedCommands));
    // The order of the messages fixes the order of the work: single files first, trees second.
    EXPECT_THAT(UpgradeLogMessages(),
                ElementsAre("Removing unused 1.8 files", "Removing unused 1.8 dirs"));
}

TEST(Post1_9UpgradeCleanup, OnARouterWithoutLeftoversStillRunsEveryCommand) {
    for (const std::string& tree : Trees()) {
        // rm -rf exits with 0 for a path that does not exist, so this also holds for trees that
        // the router never had.
        ASSERT_EQ(simtest::Shell("rm -rf " + tree), 0);
    }
    // Drops whatever the preparation above left in the journal; otherwise its own rm commands
    // could be counted as those of the cleanup.
    simtest::ClearJournal();
    // Nothing to delete is not a failure.
    EXPECT_TRUE(Post1_9UpgradeCleanup());
    // The commands do not depend on whether their tree exists, so the journal is the same as on a
    // router full of leftovers.
    EXPECT_THAT(Journal(), ElementsAreArray(kExpectedCommands));
    EXPECT_THAT(UpgradeLogMessages(),
                ElementsAre("Removing unused 1.8 files", "Removing unused 1.8 dirs"));
}

TEST(Post1_9UpgradeCleanup, RemovesAListedLinkAndKeepsItsTarget) {
    WriteFile("/usr/lib/libcrypto.so.3", "library\n");
    // A relative target is resolved from the link's own directory, so this one points to the
    // library written just above. Both link names must be free beforehand, or symlink fails.
    ASSERT_EQ(symlink("libcrypto.so.3", "/usr/lib/libcrypto.so"), 0);
    // This link dangles. An existence test that follows links would report nothing there and leave
    // the link behind.
    ASSERT_EQ(symlink("/usr/lib/missing", "/bin/tar"), 0);
    EXPECT_TRUE(Post1_9UpgradeCleanup());
    EXPECT_FALSE(PathExists("/usr/lib/libcrypto.so"));
    EXPECT_FALSE(PathExists("/bin/tar"));
    // Comparing the content, not just the presence, also shows that the library was not emptied or
    // rewritten through the link.
    EXPECT_EQ(simtest::ReadFile("/usr/lib/libcrypto.so.3"), "library\n");
}

TEST(Post1_9UpgradeCleanup, LeavesAListedPathThatIsADirectory) {
    // "terminfo" is an entry of the /usr/lib/ group, and writing below it turns the listed path
    // into a directory with content.
    WriteFile("/usr/lib/terminfo/v/vt100", "terminal\n");
    // mkdir creates one level only, so the parent has to come first. Both calls expect the names
    // to be free.
    ASSERT_EQ(mkdir("/etc/ipsec.d", 0755), 0);
    // This listed directory stays empty on purpose. std::remove would delete an empty directory,
    // while unlink refuses it, so the case tells these two ways of deleting apart.
    ASSERT_EQ(mkdir("/etc/ipsec.d/certs", 0755), 0);
    // Lies under the same parent but belongs to the tree commands, so it must go while its
    // neighbour certs stays.
    WriteFile("/etc/ipsec.d/examples/l2tp.conf", "example\n");
    // Listed paths that could not be deleted do not turn the result into a failure.
    EXPECT_TRUE(Post1_9UpgradeCleanup());
    EXPECT_EQ(simtest::ReadFile("/usr/lib/terminfo/v/vt100"), "terminal\n");
    EXPECT_TRUE(PathExists("/etc/ipsec.d/certs"));
    EXPECT_FALSE(PathExists("/etc/ipsec.d/examples"));
}

}  // namespace
