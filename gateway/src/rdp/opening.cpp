// The RDP stack's settings for one connection, and the kinds of failure.

#include "rdp/opening.hpp"

#include <freerdp/error.h>
#include <freerdp/settings.h>

#include <cstdlib>
#include <cstring>

namespace gateway::rdp::opening {

namespace {

constexpr char client_name[] = "pelko";
constexpr char routing_cookie[] = "Cookie: mstshash=pelko\r\n";
constexpr std::uint32_t us_english = 0x409;
constexpr std::uint32_t ibm_enhanced = 4;
constexpr std::uint32_t function_keys = 12;
constexpr std::uint32_t lan = 6;
constexpr std::uint32_t performance = 0x86;  // no full-window drag, no menu motion, font smoothing

}  // namespace

OpenFailure classify(const Marks& marks, std::uint32_t last_error) {
    if (marks.redirected) {
        return OpenFailure::SignInUnfinished;
    }
    if (marks.certificate_refused) {
        return OpenFailure::CertificateRefused;
    }
    if (!marks.certificate_seen) {
        if (!marks.answered) {
            return OpenFailure::NotRdp;
        }
        if (marks.negotiation_failed || !marks.selected_offered) {
            return OpenFailure::SecurityRefused;
        }
        return OpenFailure::SignInUnfinished;  // the TLS handshake failed
    }
    if (marks.credentials_sent && !marks.credentials_accepted) {
        // A device that checks the answer and dislikes it may just close
        // the connection instead of saying why (FreeRDP's own server does).
        switch (last_error) {
            case FREERDP_ERROR_CONNECT_TRANSPORT_FAILED:
            case FREERDP_ERROR_CONNECT_FAILED:
            case FREERDP_ERROR_AUTHENTICATION_FAILED:
                return OpenFailure::SignInRefused;
            default:
                break;
        }
    }
    switch (last_error) {
        case FREERDP_ERROR_CONNECT_LOGON_FAILURE:
        case FREERDP_ERROR_CONNECT_WRONG_PASSWORD:
        case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
            return OpenFailure::SignInRefused;
        default:
            return OpenFailure::SignInUnfinished;
    }
}

bool config(const Terms& terms, rdpSettings* s) {
    using handshake::SecurityOffer;
    bool ok = true;
    auto flag = [&](std::size_t id, bool v) { ok = ok && freerdp_settings_set_bool(s, id, v); };
    auto number = [&](std::size_t id, std::uint32_t v) {
        ok = ok && freerdp_settings_set_uint32(s, id, v);
    };
    auto text = [&](std::size_t id, const char* v) {
        ok = ok && freerdp_settings_set_string(s, id, v);
    };
    number(FreeRDP_DesktopWidth, terms.width);
    number(FreeRDP_DesktopHeight, terms.height);
    number(FreeRDP_ColorDepth, 32);
    flag(FreeRDP_NegotiateSecurityLayer, true);
    flag(FreeRDP_TlsSecurity, terms.security != SecurityOffer::Nla);
    flag(FreeRDP_NlaSecurity, terms.security != SecurityOffer::Tls);
    flag(FreeRDP_RdpSecurity, false);
    flag(FreeRDP_ExtSecurity, false);
    text(FreeRDP_Username, terms.username.str().c_str());
    text(FreeRDP_Password, terms.password.str().c_str());
    text(FreeRDP_Domain, terms.domain ? terms.domain->c_str() : nullptr);
    text(FreeRDP_ClientHostname, client_name);
    // xrdp takes a client build of 419 or below for a client that cannot
    // follow a new desktop size: on a display update it then resizes its
    // desktop without reactivating the client, whose picture keeps the old
    // size. A Windows 10 build, FreeRDP's own default.
    number(FreeRDP_ClientBuild, 18363);
    number(FreeRDP_DesktopScaleFactor, 0);
    number(FreeRDP_KeyboardType, ibm_enhanced);
    number(FreeRDP_KeyboardSubType, 0);
    number(FreeRDP_KeyboardFunctionKey, function_keys);
    number(FreeRDP_KeyboardLayout, us_english);
    number(FreeRDP_ConnectionType, lan);
    text(FreeRDP_AlternateShell, nullptr);
    text(FreeRDP_ShellWorkingDirectory, nullptr);
    flag(FreeRDP_DisableFullWindowDrag, true);
    flag(FreeRDP_DisableMenuAnims, true);
    flag(FreeRDP_AllowFontSmoothing, true);
    flag(FreeRDP_DisableWallpaper, false);
    flag(FreeRDP_DisableThemes, false);
    flag(FreeRDP_AllowDesktopComposition, false);
    number(FreeRDP_PerformanceFlags, performance);
    flag(FreeRDP_AutoLogonEnabled, !terms.username.str().empty());
    flag(FreeRDP_AudioPlayback, false);
    flag(FreeRDP_AudioCapture, false);
    flag(FreeRDP_RemoteConsoleAudio, false);
    flag(FreeRDP_CompressionEnabled, false);
    flag(FreeRDP_SupportGraphicsPipeline, false);
    flag(FreeRDP_RemoteApplicationMode, false);
    flag(FreeRDP_SupportMultitransport, false);
    flag(FreeRDP_NetworkAutoDetect, false);
    flag(FreeRDP_SupportDisplayControl, true);
    flag(FreeRDP_SupportDynamicChannels, true);
    flag(FreeRDP_RedirectClipboard, true);
    flag(FreeRDP_ExternalCertificateManagement, true);
    flag(FreeRDP_IgnoreCertificate, false);
    number(FreeRDP_OsMajorType, 0);
    number(FreeRDP_OsMinorType, 0);
    if (!ok) {
        return false;
    }
    if (s->ClientTimeZone) {
        std::memset(s->ClientTimeZone, 0, sizeof(*s->ClientTimeZone));  // zero bias, no names
    }
    // The connection request carries this cookie instead of the user name.
    std::free(s->LoadBalanceInfo);
    s->LoadBalanceInfoLength = static_cast<UINT32>(std::strlen(routing_cookie));
    s->LoadBalanceInfo = static_cast<BYTE*>(std::malloc(s->LoadBalanceInfoLength));
    if (!s->LoadBalanceInfo) {
        return false;
    }
    std::memcpy(s->LoadBalanceInfo, routing_cookie, s->LoadBalanceInfoLength);
    return true;
}

}  // namespace gateway::rdp::opening
