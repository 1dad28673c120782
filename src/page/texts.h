#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Every text the user sees, in one place. "{}" marks where `format_text` fills in values.
namespace zelkor::text {

// splash page (assets/index.html carries these two itself; a test keeps them the same)
inline constexpr std::string_view STATUS_STARTING = "引擎启动中…";
inline constexpr std::string_view SPLASH_ERROR_PREFIX = "引擎启动失败:";
inline constexpr std::string_view PROGRESS_INSTALL_UV = "首次启动:正在安装 uv(约 30 秒,需要联网)…";
inline constexpr std::string_view PROGRESS_INSTALL_ENGINE = "首次启动:正在安装 Zelkor 引擎…";
inline constexpr std::string_view PROGRESS_UPGRADE_ENGINE = "检测到旧版引擎,正在升级 Zelkor 引擎…";
// {} = pinned version
inline constexpr std::string_view PROGRESS_INSTALL_PINNED = "首次启动:正在安装 Zelkor 引擎 v{}(约 1-3 分钟,需要联网)…";
inline constexpr std::string_view PROGRESS_FALLBACK = "钉版安装失败,改装最新版 Zelkor 引擎…";
inline constexpr std::string_view PROGRESS_ENGINE_READY = "引擎就绪,正在启动…";
// {} = installer error or checksum text
inline constexpr std::string_view ERROR_UV_INSTALL = "uv 安装失败(安装需要联网):{}";
inline constexpr std::string_view ERROR_UV_NOT_FOUND = "uv 安装完成但未找到可执行文件";
// {} = installer error text
inline constexpr std::string_view ERROR_ENGINE_INSTALL = "引擎安装失败(安装需要联网):{}";
inline constexpr std::string_view ERROR_ENGINE_NOT_FOUND = "安装完成但未找到 zelkor";
inline constexpr std::string_view ERROR_NO_DESKTOP_MODE = "安装后的引擎仍不支持桌面模式(需 ≥ v0.3.0)";
// {} = system error text
inline constexpr std::string_view ERROR_INSTALLER_START = "无法启动安装进程:{}";
// {} = system error text
inline constexpr std::string_view ERROR_INSTALLER_WAIT = "等待安装进程失败:{}";
// {} = exit status text
inline constexpr std::string_view ERROR_INSTALLER_EXIT = "安装进程退出:{}";
inline constexpr std::string_view ERROR_INSTALLER_TIMEOUT = "安装超时(10 分钟)";
// {} = system error text
inline constexpr std::string_view OVERLAY_START_FAILED = "引擎启动失败:{}";
// {} = status text, trimmed tail
inline constexpr std::string_view OVERLAY_EXITED_EARLY = "引擎启动失败:进程已退出({})\n{}";
// {} = port, trimmed tail
inline constexpr std::string_view OVERLAY_NOT_READY = "引擎启动失败:30 秒没有就绪(端口 {})\n{}";
// {} = status text, untrimmed tail
inline constexpr std::string_view OVERLAY_GAVE_UP = "引擎进程已退出({})\n\n{}\n\n点「重启引擎」再试一次;反复出现请在终端跑 skyloom 看完整日志。";
// {} = status text
inline constexpr std::string_view OVERLAY_AUTO_RESTART = "引擎意外退出({}),正在自动重启…";
inline constexpr std::string_view OVERLAY_RESTARTING = "正在重启引擎…";
inline constexpr std::string_view OVERLAY_NOT_RUNNING = "引擎没有在运行,正在重启…";
// stands in for the status text
inline constexpr std::string_view STATUS_STOPPED = "已停止";
// menu item, overlay button
inline constexpr std::string_view COMMAND_RESTART = "重启引擎";
// menu item, overlay button
inline constexpr std::string_view COMMAND_RELOAD = "重新加载";
// {} = why the page's process ended (one of the two below); the status line of the launcher's
// page after the page failed twice, above the restart and reload buttons
inline constexpr std::string_view PAGE_GAVE_UP = "页面进程已退出({}),点「重新加载」回到刚才的页面;反复出现请点「重启引擎」。";
inline constexpr std::string_view PAGE_REASON_CRASHED = "崩溃";
inline constexpr std::string_view PAGE_REASON_MEMORY = "内存超出限制";
// the question before leaving a page that asks for it (beforeunload), and its two answers
inline constexpr std::string_view LEAVE_QUESTION = "要离开此页面吗?";
inline constexpr std::string_view LEAVE_DETAIL = "你所做的更改可能不会保存。";
inline constexpr std::string_view LEAVE_STAY = "留在此页";
inline constexpr std::string_view LEAVE_GO = "离开";
// {} = product name, {} = one of the three devices below; the question when the engine's page
// asks for the microphone or camera, with what it means and its two answers
inline constexpr std::string_view MEDIA_QUESTION = "允许 {} 引擎使用{}吗?";
inline constexpr std::string_view MEDIA_DETAIL = "本次运行期间会记住你的选择。";
inline constexpr std::string_view MEDIA_MICROPHONE = "麦克风";
inline constexpr std::string_view MEDIA_CAMERA = "摄像头";
inline constexpr std::string_view MEDIA_BOTH = "麦克风和摄像头";
inline constexpr std::string_view MEDIA_DENY = "拒绝(_D)";
inline constexpr std::string_view MEDIA_ALLOW = "允许(_A)";
// title of the save dialog that every download asks with
inline constexpr std::string_view DOWNLOAD_SAVE_TITLE = "保存下载的文件";
// the manual-install hint under a provisioning failure, before the command and the retry link
inline constexpr std::string_view MANUAL_INSTALL_PROMPT = "可手动安装后点重试:";
inline constexpr std::string_view COMMAND_RETRY = "重试";
// The wording of a failed digest check of the downloaded uv installer.
inline constexpr std::string_view CHECKSUM_MISMATCH = "下载的 uv 安装脚本校验和不匹配,已删除,未运行";

}  // namespace zelkor::text

namespace zelkor {

// Replaces each "{}" of `templ` with the next value, in order.
std::string format_text(std::string_view templ, std::initializer_list<std::string_view> values);

}  // namespace zelkor
