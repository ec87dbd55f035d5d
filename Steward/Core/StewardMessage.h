#pragma once
// The console's registered window messages: what the core tells the windows, posted to the
// window concerned and handled after the current network pass. The core posts through
// IStewardMessagePoster; the desktop program implements it with one custom event type per
// message name (QEvent::registerEventType, QCoreApplication::postEvent), a test with a
// recorder. Console thread only: messages are made and posted on the thread that drives the
// network, and handled on it.

#include <cstddef>
#include <memory>

#include "BaseLibrary/Network/Buffer/BufferPtr.h"
#include "ManageLibrary/Network/Dispatch/ManagePacket.h"

class CBuffer;

enum class EStewardMessage : int
{
    ReportMessage = 0,            // "REPORT_MESSAGE" to the main view: m_text, m_kind
    OpenLoginDialog,              // "OPEN LOGIN DIALOG" to the main frame
    RefreshAdminList,             // "REFRESH ADMIN LIST" to the account dialog
    RefreshConnectingUserList,    // "REFRESH_CONNECTING_USER_LIST" to the main view
    RefreshManagerName,           // "REFRESH_MANAGER_NAME" to the main view
    ManagerRightsTransfer,        // "MANAGER_RIGHTS_TRANSPER" to the main view: m_record
    EnableServerInfo,             // "WM_ENABLE_SERVERINFO" to the main view
    TrustCertificate,             // "TRUST CERTIFICATE" to the main frame (GetUntrustedFingerprint)
    RefreshAuditList,             // "REFRESH AUDIT LIST" to the audit window: redraw from GetAuditFeed()
    Count
};

// The registered name of a message ("REPORT_MESSAGE", ...); null for Count or an unknown value.
const char* GetStewardMessageName(EStewardMessage message);
// The message registered under name; false when there is none.
bool FindStewardMessage(const char* name, EStewardMessage& message);

// Kinds of report lines (the main view gives each its colour).
enum EReportKind : int
{
    REPORT_INFO = 0,
    REPORT_WARNING = 1,        // warnings and errors
    REPORT_COMMAND_ERROR = 2,  // error of a server command
    REPORT_SPARE = 3,          // has a colour, not used
};

// Numbers of the registered windows (their dialog template numbers).
inline constexpr int STEWARD_MAIN_VIEW = 142;
inline constexpr int STEWARD_ACCOUNT_DIALOG = 105;
inline constexpr int STEWARD_AUDIT_WINDOW = 152;

// A window as the core knows it: an opaque handle the desktop program registers (its QObject*)
// and gets back in IStewardMessagePoster::PostStewardMessage. Never dereferenced by the core.
using StewardWindow = void*;

// The text of one report line, in a buffer of the console's buffer pool. Owns the buffer and
// gives it back to its pool when destroyed, so a message dropped on its way (a window closed
// before it was handled) loses nothing. Move-only.
class CReportText
{
public:
    CReportText() = default;
    // Takes a buffer holding a NUL-terminated text.
    explicit CReportText(CBuffer* buffer) : m_buffer(buffer) {}
    CReportText(CReportText&& other) noexcept = default;
    CReportText& operator=(CReportText&& other) noexcept = default;
    CReportText(const CReportText&) = delete;
    CReportText& operator=(const CReportText&) = delete;

    // The text; "" when there is none.
    const char* c_str() const;
    bool IsEmpty() const { return m_buffer == nullptr; }

private:
    CBufferPtr m_buffer;
};

// One posted message with its payload.
struct CStewardMessage
{
    EStewardMessage m_id = EStewardMessage::Count;
    // REPORT_MESSAGE: the line and its kind (EReportKind).
    CReportText m_text;
    int m_kind = REPORT_INFO;
    // MANAGER_RIGHTS_TRANSPER: a copy of the asking operator's record (promote state 1).
    std::unique_ptr<ServerManage::UserInfo> m_record;

    const char* GetName() const { return GetStewardMessageName(m_id); }
};

class IStewardMessagePoster
{
public:
    virtual ~IStewardMessagePoster() = default;
    // Posts message to window (never null); the poster takes the message. Must not handle it
    // at once: the windows see it after the core's current network pass.
    virtual void PostStewardMessage(StewardWindow window, CStewardMessage message) = 0;
};
