// The fixed tables of the PE feature vector and of the model's string rules. Their order
// is part of the contract with the model: a row's position is a feature's position.
#include "fileanalysis/PeFeatures.h"

namespace gardelin {

namespace PeKnownSectionNames {

const char* const kNames[kCount] = {
    ".text", ".rsrc",  ".reloc",   ".data",   ".rdata", ".idata",   ".tls",         ".brdata",
    ".bss",  "MUI",    ".pdata",   ".xdata",  ".ndata", "DATA",     "UPX0",         "UPX1",
    "CODE",  ".tc",    "BSS",      "TYPELIB", "rdata",  "REGISTRY", ".edata",       ".CRT",
    ".extrel", "",     ".rmnet",   "55561.itext", ".vmp0", ".code", ".sdata",      "/4",
    "UPX2",  ".vmp1",  ".gfids",   "PNG",     "BIN",    "WEVT_TEMPLATE",
};

}  // namespace PeKnownSectionNames

namespace PeKnownDlls {

const char* const kNames[kCount] = {
    "activeds.dll", "adsldpc.dll", "advapi32.dll", "advpack.dll",
    "api-ms-win-core-apiquery-l1-1-0.dll", "api-ms-win-core-com-l1-1-0.dll",
    "api-ms-win-core-com-l1-1-1.dll", "api-ms-win-core-crt-l1-1-0.dll",
    "api-ms-win-core-crt-l2-1-0.dll", "api-ms-win-core-datetime-l1-1-1.dll",
    "api-ms-win-core-debug-l1-1-0.dll", "api-ms-win-core-debug-l1-1-1.dll",
    "api-ms-win-core-delayload-l1-1-1.dll", "api-ms-win-core-errorhandling-l1-1-0.dll",
    "api-ms-win-core-errorhandling-l1-1-1.dll", "api-ms-win-core-file-l1-2-0.dll",
    "api-ms-win-core-file-l1-2-1.dll", "api-ms-win-core-file-l2-1-1.dll",
    "api-ms-win-core-handle-l1-1-0.dll", "api-ms-win-core-heap-l1-1-0.dll",
    "api-ms-win-core-heap-l1-2-0.dll", "api-ms-win-core-heap-l2-1-0.dll",
    "api-ms-win-core-heap-obsolete-l1-1-0.dll", "api-ms-win-core-interlocked-l1-1-0.dll",
    "api-ms-win-core-interlocked-l1-2-0.dll", "api-ms-win-core-io-l1-1-1.dll",
    "api-ms-win-core-kernel32-legacy-l1-1-1.dll", "api-ms-win-core-libraryloader-l1-1-0.dll",
    "api-ms-win-core-libraryloader-l1-1-1.dll", "api-ms-win-core-libraryloader-l1-2-0.dll",
    "api-ms-win-core-libraryloader-l1-2-1.dll", "api-ms-win-core-localization-l1-1-0.dll",
    "api-ms-win-core-localization-l1-2-0.dll", "api-ms-win-core-localization-l1-2-1.dll",
    "api-ms-win-core-localregistry-l1-1-0.dll", "api-ms-win-core-memory-l1-1-2.dll",
    "api-ms-win-core-misc-l1-1-0.dll", "api-ms-win-core-path-l1-1-0.dll",
    "api-ms-win-core-processenvironment-l1-1-0.dll",
    "api-ms-win-core-processenvironment-l1-2-0.dll", "api-ms-win-core-processthreads-l1-1-0.dll",
    "api-ms-win-core-processthreads-l1-1-1.dll", "api-ms-win-core-processthreads-l1-1-2.dll",
    "api-ms-win-core-profile-l1-1-0.dll", "api-ms-win-core-psapi-l1-1-0.dll",
    "api-ms-win-core-registry-l1-1-0.dll", "api-ms-win-core-rtlsupport-l1-2-0.dll",
    "api-ms-win-core-shlwapi-legacy-l1-1-0.dll", "api-ms-win-core-string-l1-1-0.dll",
    "api-ms-win-core-string-l2-1-0.dll", "api-ms-win-core-string-obsolete-l1-1-0.dll",
    "api-ms-win-core-synch-l1-1-0.dll", "api-ms-win-core-synch-l1-2-0.dll",
    "api-ms-win-core-synch-l1-2-1.dll", "api-ms-win-core-sysinfo-l1-1-0.dll",
    "api-ms-win-core-sysinfo-l1-2-0.dll", "api-ms-win-core-sysinfo-l1-2-1.dll",
    "api-ms-win-core-threadpool-l1-1-0.dll", "api-ms-win-core-threadpool-l1-2-0.dll",
    "api-ms-win-core-threadpool-legacy-l1-1-0.dll", "api-ms-win-core-timezone-l1-1-0.dll",
    "api-ms-win-core-util-l1-1-0.dll", "api-ms-win-core-version-l1-1-0.dll",
    "api-ms-win-core-winrt-error-l1-1-1.dll", "api-ms-win-core-winrt-l1-1-0.dll",
    "api-ms-win-core-winrt-string-l1-1-0.dll", "api-ms-win-crt-convert-l1-1-0.dll",
    "api-ms-win-crt-heap-l1-1-0.dll", "api-ms-win-crt-locale-l1-1-0.dll",
    "api-ms-win-crt-math-l1-1-0.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
    "api-ms-win-crt-stdio-l1-1-0.dll", "api-ms-win-crt-string-l1-1-0.dll",
    "api-ms-win-eventing-classicprovider-l1-1-0.dll", "api-ms-win-eventing-provider-l1-1-0.dll",
    "api-ms-win-security-base-l1-1-0.dll", "api-ms-win-security-base-l1-2-0.dll",
    "api-ms-win-security-sddl-l1-1-0.dll", "api-ms-win-service-management-l1-1-0.dll",
    "api-ms-win-service-management-l2-1-0.dll", "api-ms-win-service-winsvc-l1-1-0.dll", "atl.dll",
    "authz.dll", "avicap32.dll", "avifil32.dll", "bcrypt.dll", "cabinet.dll", "cfgmgr32.dll",
    "clusapi.dll", "comctl32.dll", "comdlg32.dll", "comphelp4msc.dll", "comphelpmsc.dll",
    "cppu3.dll", "cppuhelper3msc.dll", "credui.dll", "crtdll.dll", "crypt32.dll", "cryptsp.dll",
    "cryptui.dll", "cygwin1.dll", "d3d9.dll", "dbghelp.dll", "ddraw.dll", "devrtl.dll",
    "dinput8.dll", "dnsapi.dll", "dsound.dll", "duser.dll", "dwmapi.dll", "esent.dll", "fltmgr.sys",
    "framedyn.dll", "fwpkclnt.sys", "gdi32.dll", "gdiplus.dll", "glu32.dll", "hal.dll",
    "i18nisolang1msc.dll", "icudt34.dll", "iertutil.dll", "ifsutil.dll", "imagehlp.dll",
    "imm32.dll", "iphlpapi.dll", "jli.dll", "js0group.dll", "kernel32.dll", "kernelbase.dll",
    "libapriconv-1.dll", "libeay32.dll", "libgcc_s_dw2-1.dll", "libglib-2.0-0.dll",
    "libgobject-2.0-0.dll", "libstdc++-6.dll", "libvlccore.dll", "lz32.dll", "mfc100u.dll",
    "mfc42.dll", "mfc42u.dll", "mfc90.dll", "mfc90u.dll", "mfplat.dll", "mpr.dll", "msacm32.dll",
    "mscoree.dll", "msdtcprx.dll", "msi.dll", "msimg32.dll", "msrating.dll", "msvbvm60.dll",
    "msvcirt.dll", "msvcp100.dll", "msvcp110.dll", "msvcp120.dll", "msvcp120d.dll", "msvcp140.dll",
    "msvcp60.dll", "msvcp71.dll", "msvcp80.dll", "msvcp90.dll", "msvcr100.dll", "msvcr110.dll",
    "msvcr120.dll", "msvcr120d.dll", "msvcr71.dll", "msvcr80.dll", "msvcr90.dll", "msvcrt.dll",
    "msvcrt20.dll", "msvcrt40.dll", "msvfw32.dll", "mswsock.dll", "msys-2.0.dll",
    "msys-gcc_s-1.dll", "mtxclu.dll", "nddeapi.dll", "ndis.sys", "netapi32.dll", "nnotes.dll",
    "nsi.dll", "ntdll", "ntdll.dll", "ntdsapi.dll", "ntoskrnl.exe", "odbc32.dll", "ole32.dll",
    "oleacc.dll", "oleaut32.dll", "oledlg.dll", "olepro32.dll", "opengl32.dll", "pcwum.dll",
    "pdh.dll", "powrprof.dll", "propsys.dll", "psapi.dll", "python27.dll", "qt5core.dll",
    "qt5gui.dll", "qtcore4.dll", "qtgui4.dll", "rasapi32.dll", "riched20.dll", "rpcrt4.dll",
    "sal3.dll", "samlib.dll", "secur32.dll", "sensapi.dll", "setupapi.dll", "sfc.dll",
    "shdocvw.dll", "shell32.dll", "shfolder.dll", "shlwapi.dll", "shunimpl.dll", "slc.dll",
    "snmpapi.dll", "sspicli.dll", "stlport_vc7145.dll", "svlmi.dll", "svtmi.dll", "tapi32.dll",
    "tkmi.dll", "tl.dll", "tlmi.dll", "ucbhelper4msc.dll", "ucrtbased.dll", "ulib.dll",
    "urlmon.dll", "user32.dll", "userenv.dll", "utlmi.dll", "uwinapi.dll", "uxtheme.dll",
    "vclmi.dll", "vcruntime140.dll", "vcruntime140d.dll", "version.dll", "vos3msc.dll",
    "vssapi.dll", "winhttp.dll", "wininet.dll", "winmm.dll", "winscard.dll", "winspool.drv",
    "winsta.dll", "wintrust.dll", "wldap32.dll", "wow64.dll", "wow64cpu.dll", "wow64win.dll",
    "ws2_32.dll", "wsock32.dll", "wtsapi32.dll", "xmllite.dll",
};

}  // namespace PeKnownDlls

namespace PeBadStrings {

// Kept encoded so that the agent's own image does not carry the strings it looks for.
const char* const kBase64[kCount] = {
    "YW50aXZpcnVz",  // antivirus
    "YnRj",  // btc
    "Yml0Y29pbg==",  // bitcoin
    "cGF5bWVudA==",  // payment
    "ZGVjcnlwdA==",  // decrypt
    "cHJvdG9ubWFpbA==",  // protonmail
    "Yml0bWVzc2FnZQ==",  // bitmessage
    "cHNraWxs",  // pskill
    "U0NIVEFTS1M=",  // SCHTASKS
    "Lm9uaW9u",  // .onion
    "ZnVjaw==",  // fuck
    "YXV0b2l0",  // autoit
    "QVUzIUVBMDY=",  // AU3!EA06
    "RmluZEZpcnN0RmlsZQ==",  // FindFirstFile
    "LnBkYg==",  // .pdb
    "Y29pbmJhc2U=",  // coinbase
    "Yml0cGFuZGE=",  // bitpanda
    "dG9ycHJvamVjdA==",  // torproject
    "cmFuc29td2FyZQ==",  // ransomware
    "bnR1c2VyLmRhdA==",  // ntuser.dat
    "c3FsbGl0ZQ==",  // sqllite
    "bXlzcWxk",  // mysqld
    "ZGVza3RvcC5pbmk=",  // desktop.ini
    "cmVjeWNsZS5iaW4=",  // recycle.bin
    "a2FzcGVyc2t5",  // kaspersky
    "Yml0ZGVmZW5kZXI=",  // bitdefender
    "d2lyZXNoYXJr",  // wireshark
};

}  // namespace PeBadStrings

}  // namespace gardelin
