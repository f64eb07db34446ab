// Files and trees that 1.8 firmware installed and 1.9 and later no longer use.
//
// Plain tables, one per directory, each entry in the order of deletion, so
// that the list reads entry by entry like the record of what 1.8 left.
#pragma once

#include <cstddef>
#include <iterator>

namespace vexo::upgrader::utils {

// One row of the deletion list: a directory and the table of names below it. The tables differ in
// length and so in array type; a pointer with a count gives them one common type, which lets a
// single array hold them and a single nested loop walk them. Rows are filled by position, so the
// order of these three fields must match the braces in kLegacy18FileGroups. A new table has no
// effect until it gets a row there, and the place of that row decides when its files are deleted.
struct Legacy18FileGroup {
    // Joined to an entry as plain text, with nothing put between them: "/usr/share/" and
    // "info/msmtp.info" give "/usr/share/info/msmtp.info". Without the final slash, "/bin" and
    // "tar" would become "/bintar", and the cleanup would pass over the failed unlink without a
    // word. For the same reason entries do not begin with a slash. It must not be null, since the
    // cleanup builds a std::string from it. Only the file at the end of the joined path is
    // unlinked, so directories named inside an entry, such as "udev/rules.d", stay.
    const char* directory;  // ends in "/"; entries with a slash lie below it
    // Points to the first element of one of the tables below. Those have static storage, so the
    // group owns nothing and the pointer stays valid for the whole run; the two consts keep both
    // the names and the table slots from being changed through it. Each entry names exactly one
    // path, because unlink expands no wildcards: a library with its versioned names needs an entry
    // for each, as with "libz.so", "libz.so.1" and "libz.so.1.2.3". A name listed twice would do
    // no harm, as the second unlink merely fails and the failure is ignored.
    const char* const* entries;
    // Number of elements in entries, needed because the pointer no longer carries the array's
    // length and the tables have no end marker. The rows take it from std::size, so it follows
    // when a name is added or removed, and the comma after the last name adds no element. For
    // "/usr/libexec/" it is 2, so the cleanup visits indexes 0 and 1. A value set by hand would be
    // risky: too large reads past the table, too small silently leaves the last files in place.
    // The figures in brackets above the tables are comments only and must be updated by hand.
    size_t count;
};

// The tables keep the packed layout of the record, entry by entry.
// clang-format off
// Below "/bin/" (11).
inline constexpr const char* kLegacy18BinFiles[] = {
    "vrrpd", "tar", "catv", "df", "ping", "zcat", "gunzip", "addgroup", "deluser", "delgroup",
    "adduser",
};

// Below "/sbin/" (25).
inline constexpr const char* kLegacy18SbinFiles[] = {
    "ss", "arp", "xxd", "chat", "genl", "pppd", "hotplug", "ifstat", "pppstats", "watchdog",
    "generate-modprobe.conf", "udevsettle", "lnstat", "udevcontrol", "udevtrigger", "nstat",
    "adjtimex", "rtacct", "rtstat", "fsck.minix", "insmod.static", "pppoe-discovery", "pppdump",
    "ctstat", "mkfs.minix",
};

// Below "/usr/bin/" (135).
inline constexpr const char* kLegacy18UsrBinFiles[] = {
    "lex", "tic", "toe", "nand2bin", "infotocap", "pcap-config", "ubiattach", "gdbus-codegen",
    "nanddump", "gresource", "glib-compile-resources", "nandtest", "ssh-agent", "snmpgetnext",
    "flex", "sftp", "tack", "tput", "tset", "vlan", "traptoemail", "jffs2dump", "glib-genmarshal",
    "rfdformat", "hostid", "ubidetach", "hostapd", "snmpnetstat", "zadu_local_auth", "snmpinform",
    "doc_loadbios", "glib-mkenums", "glib-gettextize", "snmpcheck", "snmpdelta", "mtdinfo",
    "net-snmp-cert", "glib-compile-schemas", "ipf-mod.pl", "pfi2bin", "snmptable", "ubiformat",
    "length", "nftldump", "ssh-keyscan", "flash_info", "flash_lock", "dos2unix",
    "net-snmp-create-v3-user", "agentxtrap", "crontab", "flash_erase", "libusb-config", "rfddump",
    "nandwrite", "captoinfo", "snmpbulkwalk", "ftl_format", "ubicrc32.pl", "encode_keychange",
    "snmpget", "snmpset", "snmptop", "snmpusm", "ubicrc32", "ftl_check", "gsettings", "gpg-zip",
    "snmptranslate", "udevinfo", "unix2dos", "udevtest", "ubimkvol", "curl-config", "cksum",
    "ubirmvol", "ubirsvol", "gio-querymodules", "gdbus", "infocmp", "mib2c", "mkpfi",
    "gtester-report", "nftl_format", "mkbootenv", "ubimirror", "gobject-query", "tftpd", "tkmib",
    "unubi", "curve_keygen", "xmlwf", "serve_image", "mib2c-update", "fixproc", "ssh-add", "slogin",
    "flash_unlock", "snmpdf", "snmpps", "ubiupdatevol", "flash_otp_dump", "flash_otp_info",
    "checkbandwidth", "flashcp", "startx", "docfdisk", "snmpstatus", "pddcustomize", "ubigen",
    "ubinfo", "gtester", "mtd_debug", "arping", "hostapd_cli", "recv_image", "bin2nand", "c_rehash",
    "sumtool", "ubirename", "snmp-bridge-mib", "pfiflash", "net-snmp-config", "mkfs.jffs2",
    "snmpconf", "snmppcap", "snmpping", "snmptest", "snmptrap", "snmpvacm", "snmpwalk",
    "flash_eraseall", "snmpbulkget", "ubinize", "mkfs.ubifs",
};

// Below "/usr/sbin/" (22).
inline constexpr const char* kLegacy18UsrSbinFiles[] = {
    "iptables-multi", "racoonctl", "sshd", "avahi-dnsconfd", "udevmonitor", "plainrsa-gen",
    "ip6tables-multi", "tcpdump", "brctl", "crond", "diald", "telnetd", "httpd", "racoon", "inetd",
    "lsusb", "setkey", "pptpsetup", "dnsmasq", "setlogcons", "dhcpcd", "libee-convert",
};

// Below "/usr/lib/tc/" (4).
inline constexpr const char* kLegacy18UsrLibTcFiles[] = {
    "pareto.dist", "paretonormal.dist", "experimental.dist", "normal.dist",
};

// Below "/usr/lib/" (183).
inline constexpr const char* kLegacy18UsrLibFiles[] = {
    "libcrypto.so", "libffi.la", "libffi.so", "libgio-2.0.so.0.3600.4", "libglib-2.0.so.0",
    "libc.so", "libxtables.so.0.0.0", "libm.so", "libz.so", "libnetsnmp.so.30.0.3", "libtermcap.so",
    "libffi.so.6.0.4", "libpanel.so.5.3", "libnetsnmp.so.30", "libpthread.so_orig",
    "libconfuse.so.1", "libnetsnmp.so.40.0.0", "libnss_nisplus.so", "libssh_threads.so.4.4.4",
    "libgmodule-2.0.so", "libusb-1.0.so.0.1.0", "libgmp.so", "libzmq.la", "libzmq.so",
    "libite.so.3", "libpopt.so.0.0.0", "libgio-2.0.so", "libnss_compat.so",
    "libavahi-glib.so.1.0.2", "libBrokenLocale.so", "libnetsnmphelpers.so.30.0.3",
    "libnetsnmptrapd.so", "libite.so.3.0.0", "libnetsnmpagent.so", "libospf.la", "libospf.so",
    "libfastjson.so", "libusb-1.0.so.0", "libnetsnmphelpers.so", "libbfd-2.20.1.20100303.so",
    "libnetsnmpmibs.so.30", "libavahi-common.so.3.5.3", "libncurses.so",
    "libnetfilter_conntrack.so.3.2.0", "libnetsnmphelpers.so.40.0.0", "rsyslog/lmstrmsrv.so",
    "rsyslog/omruleset.so", "libglib-2.0.so", "libcurses.so", "libssh_threads.so.4",
    "libproc-3.2.7.so", "libxtables.so.0", "libstdc++.so", "libnetsnmpagent.so.30", "libite.la",
    "libite.so", "libmenu.so", "libvolume_id.so", "libdl.so", "libee.so", "libnfnetlink.so",
    "libexpat.so.0", "libpthread.so", "libee.so.0", "libdmallocth.so", "libnss_dns.so",
    "libcurl.so", "libfastjson.so.4.2.0", "libdmallocxx.so", "librt.so", "terminfo", "libestr.so",
    "libusb-1.0.so", "libgthread-2.0.so.0", "libncurses.so.5", "libmenu.so.5.3", "libgio-2.0.so.0",
    "libgmp.so.3.4.4", "libncurses.so.5.3", "libgobject-2.0.so", "libmnl.so", "libdaemon.la",
    "libdaemon.so", "libmsgpackc.so.2.0.0", "libresolv.so", "libssl.so.1.0.0", "libcrypto.so.1.0.0",
    "libnsl.so", "libdmallocthcxx.so", "libavahi-core.so.7.0.2", "libssh.so.4.4.4", "libzebra.la",
    "libzebra.so", "libmsgpackc.so.2", "libconfuse.la", "libconfuse.so",
    "libnetfilter_conntrack.so", "libhavege.so.1.1.0", "libpopt.so", "libgobject-2.0.so.0.3600.4",
    "libgthread-2.0.so", "libduma.so.0.0.0", "libpanel.so.5", "libxtables.so", "libavahi-glib.so.1",
    "libglib-2.0.so.0.3600.4", "libnetsnmpagent.so.30.0.3", "libgmodule-2.0.so.0", "libzmq.so.3",
    "libusb-0.1.so.4.4.0", "libnetsnmptrapd.so.30.0.3", "libnetsnmpagent.so.40.0.0",
    "libform.so.5.3", "libnetsnmp.so", "libutil.so", "liblldpctl.la", "libform.so.5", "libexpat.so",
    "libform.so", "libmsgpackc.la", "libmsgpackc.so", "libexpat.so.0.5.0",
    "libnetsnmptrapd.so.40.0.0", "libcurl.so.4.0.0", "libcurl.so.4.6.0", "libuuid.so",
    "libnetsnmptrapd.so.30", "liblzo2.so", "libssh.so", "libssl.so", "libssp.so",
    "libgthread-2.0.so.0.3600.4", "libmnl.so.0.0.1", "libanl.so", "libmenu.so.5",
    "libnetsnmpmibs.so", "libnss_nis.so", "libpthread.so.bak", "libbfd.so", "libz.so.1",
    "libnss_hesiod.so", "libgmp.so.3", "libzmq.so.3.1.0", "libconfuse.so.1.0.0", "libmsgpack.so.3",
    "libnetsnmphelpers.so.30", "libnetsnmphelpers.so.40", "libusb-0.1.so.4",
    "libnetsnmpmibs.so.30.0.3", "libduma.so", "libpcap.so", "libhavege.so.1", "libnss_files.so",
    "libusb.so", "libmsgpack.so.3.0.0", "libavahi-core.la", "libavahi-core.so", "libssh_threads.so",
    "libnetsnmpmibs.so.40.0.0", "libpanel.so", "libavahi-common.la", "libavahi-common.so",
    "libdmalloc.so", "liblldpctl.so.4.8.0", "libz.so.1.2.3", "libzebra.so.0.0.0",
    "libgmodule-2.0.so.0.3600.4", "libthread_db.so", "libgobject-2.0.so.0", "libee.so.0.0.0",
    "libc.so_orig", "libmsgpack.la", "libmsgpack.so", "libc.so.bak", "libhavege.la", "libhavege.so",
    "libzebra.so.0", "libffi.so.6", "libavahi-glib.la", "libpcap.so.1.2.1", "libavahi-glib.so",
    "libpcap.so.1.7.4", "libcrypt.so",
};

// Below "/usr/libexec/" (2).
inline constexpr const char* kLegacy18UsrLibexecFiles[] = {
    "sftp-server", "ssh-keysign",
};

// Below "/usr/share/" (33).
inline constexpr const char* kLegacy18UsrShareFiles[] = {
    "Ssh.bin", "info/msmtp.info", "info/quagga.info", "info/quagga.info-1", "info/quagga.info-2",
    "snmp/mib2c.perl.conf", "snmp/mib2c.check_values_local.conf",
    "snmp/mib2c.access_functions.conf", "snmp/snmp_perl_trapd.pl", "snmp/mib2c.mfd.conf",
    "snmp/mib2c.org-mode.conf", "snmp/mib2c.raw-table.conf", "snmp/mib2c.notify.conf",
    "snmp/mib2c.table_data.conf", "snmp/mib2c.old-api.conf", "snmp/mib2c.create-dataset.conf",
    "snmp/mib2c.container.conf", "snmp/mib2c.column_storage.conf", "snmp/mib2c.conf",
    "snmp/mib2c.iterate.conf", "snmp/mib2c.array-user.conf", "snmp/mib2c.check_values.conf",
    "snmp/mib2c.iterate_access.conf", "snmp/mib2c.genhtml.conf", "snmp/mib2c.scalar.conf",
    "snmp/mib2c.column_enums.conf", "snmp/mib2c.column_defines.conf", "snmp/mib2c.int_watch.conf",
    "bash-completion/completions/gresource", "bash-completion/completions/lldpcli",
    "bash-completion/completions/gsettings", "bash-completion/completions/gdbus", "usb.ids",
};

// Below "/etc/" (34).
inline constexpr const char* kLegacy18EtcFiles[] = {
    "avahi/avahi-dnsconfd.action", "busybox.conf", "devfsd.conf", "exports", "hosts.allow",
    "hosts.deny", "inetd.conf", "inittab", "ipsec.d/aacerts", "ipsec.d/cacerts", "ipsec.d/certs",
    "ipsec.d/crls", "ipsec.d/oscpcerts", "ipsec.d/private", "iptables-gw", "iptables-gw-once",
    "ltib-release", "mdev.conf", "mime.types", "modprobe.conf", "printcap", "profile.orig",
    "securetty.orig", "termcap", "udev/rules.d/05-udev-early.rules", "udev/rules.d/10-imx.rules",
    "udev/rules.d/40-alsa.rules", "udev/rules.d/50-udev-default.rules",
    "udev/rules.d/60-persistent-input.rules", "udev/rules.d/60-persistent-storage-tape.rules",
    "udev/rules.d/60-persistent-storage.rules", "udev/rules.d/80-drivers.rules",
    "udev/rules.d/95-udev-late.rules", "udhcpd.conf",
};

// The groups in the order of deletion.
inline constexpr Legacy18FileGroup kLegacy18FileGroups[] = {
    {"/bin/", kLegacy18BinFiles, std::size(kLegacy18BinFiles)},
    {"/sbin/", kLegacy18SbinFiles, std::size(kLegacy18SbinFiles)},
    {"/usr/bin/", kLegacy18UsrBinFiles, std::size(kLegacy18UsrBinFiles)},
    {"/usr/sbin/", kLegacy18UsrSbinFiles, std::size(kLegacy18UsrSbinFiles)},
    {"/usr/lib/tc/", kLegacy18UsrLibTcFiles, std::size(kLegacy18UsrLibTcFiles)},
    {"/usr/lib/", kLegacy18UsrLibFiles, std::size(kLegacy18UsrLibFiles)},
    {"/usr/libexec/", kLegacy18UsrLibexecFiles, std::size(kLegacy18UsrLibexecFiles)},
    {"/usr/share/", kLegacy18UsrShareFiles, std::size(kLegacy18UsrShareFiles)},
    {"/etc/", kLegacy18EtcFiles, std::size(kLegacy18EtcFiles)},
};

// Trees, removed after the files, in this order.
inline constexpr const char* kLegacy18DirectoryCommands[] = {
    "rm -rf /usr/etc", "rm -rf /usr/certs", "rm -rf /usr/lib/avahi", "rm -rf /usr/lib/libffi-3.2.1",
    "rm -rf /usr/lib/diald", "rm -rf /usr/lib/cmake", "rm -rf /usr/lib/glib-2.0",
    "rm -rf /usr/lib/engines", "rm -rf /usr/lib/pkgconfig", "rm -rf /usr/lib/gio",
    "rm -rf /usr/libexec/xtables", "rm -rf /usr/var", "rm -rf /usr/misc", "rm -rf /usr/private",
    "rm -rf /usr/share/doc", "rm -rf /usr/share/terminfo", "rm -rf /usr/share/glib-2.0",
    "rm -rf /usr/share/tabset", "rm -rf /usr/share/gdb", "rm -rf /usr/share/zsh",
    "rm -rf /usr/share/curl", "rm -rf /usr/share/aclocal", "rm -rf /usr/share/snmp/mib2c-data",
    "rm -rf /usr/share/snmp/snmpconf-data", "rm -rf /usr/local", "rm -rf /etc/rc.d",
    "rm -rf /etc/hotplug", "rm -rf /etc/hotplug.d", "rm -rf /etc/ipsec.d/examples",
    "rm -rf /etc/ssh",
};
// clang-format on

}  // namespace vexo::upgrader::utils
