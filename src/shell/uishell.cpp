#include "uishell.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "bridgeprotocol.hpp"
#include "browser.hpp"
#include "staticfiles.hpp"

namespace tarnwick::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

/// Time for reading one HTTP request (or waiting for the next on a kept-alive connection) and for
/// writing its response: a slow or silent client holds nothing but its own connection.
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
/// Time for the bridge's opening and closing handshakes.
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};
/// A page connection that closes is reported only after this time, with the connections open
/// then: a reload closes the old connection and opens a new one well within it.
constexpr std::chrono::milliseconds CLOSE_GRACE{1000};
/// How often browsers started by us are checked for having ended (to reap them).
constexpr std::chrono::seconds REAP_INTERVAL{1};
/// Pause before accepting again after a failed accept (out of descriptors, say).
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
/// Limits of an HTTP request: the page sends small GET requests only.
constexpr std::uint32_t HEADER_MAX = 16 * 1024;
constexpr std::uint64_t BODY_MAX = 16 * 1024;

constexpr std::string_view BRIDGE_PATH = "/bridge";
constexpr std::string_view BRIDGE_SCRIPT_PATH = "/bridge.js";

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

/// `path` written as the path of a URL: unreserved characters and "/" stay, the rest is %XX.
std::string urlPath(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 ||
            std::string_view("-._~/").find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0f];
        }
    }
    return encoded;
}

/// Something the server can close when it shuts down.
class Connection {
public:
    virtual ~Connection() = default;
    /// Closes the socket; pending operations end with operation_aborted.
    virtual void shut() noexcept = 0;
};

class BridgeSession;

/// The UI server: listener, connections, pages, exposed functions and the browsers it started.
/// Sessions hold it shared, so it outlives every handler that may still run; after shutdown() it
/// calls nothing of the application any more. Main thread only.
class Server : public std::enable_shared_from_this<Server> {
public:
    explicit Server(asio::io_context& io) : io_(io), acceptor_(io), reapTimer_(io) {}

    void init(std::filesystem::path folder) { folder_ = std::filesystem::absolute(folder); }

    void expose(std::string name, ExposedFunction fn) {
        for (auto& [known, function] : functions_) {
            if (known == name) {
                function = std::move(fn);  // registered again: the new function, same place
                return;
            }
        }
        functions_.emplace_back(std::move(name), std::move(fn));
    }

    std::vector<std::string> exposedNames() const {
        std::vector<std::string> names;
        for (const auto& entry : functions_) {
            names.push_back(entry.first);
        }
        return names;
    }

    bool listening() const { return acceptor_.is_open(); }
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& folder() const { return folder_; }
    bool stopped() const { return stopped_; }
    const std::string& startUrl() const { return startUrl_; }
    bool allPagesClosed() const { return allPagesClosed_; }
    /// From now on allPagesClosed() waits for a close that leaves no page open.
    void awaitPages() { allPagesClosed_ = false; }

    /// Binds and listens; throws std::system_error.
    void listen(const std::string& host, std::uint16_t port) {
        boost::system::error_code error;
        const auto address = asio::ip::make_address(host, error);
        const tcp::endpoint endpoint(address, port);
        if (!error) {
            acceptor_.open(endpoint.protocol(), error);
        }
#ifndef _WIN32
        // On Windows this option would let another program take the port from us.
        if (!error) {
            acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        }
#endif
        if (!error) {
            acceptor_.bind(endpoint, error);
        }
        if (!error) {
            acceptor_.listen(asio::socket_base::max_listen_connections, error);
        }
        if (error) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            throw std::system_error(
                error, "The UI server cannot listen on " + host + ":" + std::to_string(port));
        }
        host_ = host;
        port_ = acceptor_.local_endpoint().port();
        setStartPage(std::string("index.html"));
        accept();
    }

    /// Fixes the window's first page, and with it which Host and Origin headers are ours: the
    /// server's own, and with a development server's page also that server's.
    void setStartPage(const StartPage& page) {
        const std::string own = std::to_string(port_);
        allowedHosts_ = {host_ + ":" + own, "localhost:" + own};
        allowedOrigins_ = {"http://" + host_ + ":" + own, "http://localhost:" + own};
        if (const auto* file = std::get_if<std::string>(&page)) {
            std::string_view name(*file);
            while (!name.empty() && name.front() == '/') {
                name.remove_prefix(1);
            }
            startUrl_ = "http://" + host_ + ":" + own + "/" + urlPath(name);
        } else {
            // A development server that forwards /bridge and /bridge.js to us.
            const std::string dev = std::to_string(std::get<std::uint16_t>(page));
            startUrl_ = "http://localhost:" + dev + "/";
            allowedHosts_.push_back("localhost:" + dev);
            allowedHosts_.push_back("127.0.0.1:" + dev);
            allowedOrigins_.push_back("http://localhost:" + dev);
            allowedOrigins_.push_back("http://127.0.0.1:" + dev);
        }
    }

    void setCloseCallback(CloseCallback callback) {
        closeCallback_ = std::move(callback);
    }

    bool isAllowedHost(std::string_view host) const {
        return std::any_of(
            allowedHosts_.begin(), allowedHosts_.end(),
            [host](const std::string& own) { return equalsIgnoringCase(host, own); });
    }

    bool isAllowedOrigin(std::string_view origin) const {
        return std::any_of(
            allowedOrigins_.begin(), allowedOrigins_.end(),
            [origin](const std::string& own) { return equalsIgnoringCase(origin, own); });
    }

    /// Handles one message from a page; the reply to send, if any. Exposed functions run here,
    /// on the main thread; whatever they throw becomes the call's error.
    std::optional<std::string> handleMessage(std::string_view text) {
        auto message = bridge::parsePageMessage(text);
        if (const auto* bad = std::get_if<bridge::BadMessage>(&message)) {
            if (bad->id) {
                return bridge::errorMessage(*bad->id, bad->reason);
            }
            return std::nullopt;  // nobody to answer
        }
        const auto& call = std::get<bridge::Call>(message);
        const auto entry = std::find_if(functions_.begin(), functions_.end(),
                                        [&call](const auto& e) { return e.first == call.name; });
        if (entry == functions_.end()) {
            return bridge::errorMessage(call.id,
                                        "There is no exposed function \"" + call.name + "\"");
        }
        // A copy: the function may register functions itself.
        const ExposedFunction function = entry->second;
        std::string result;
        try {
            result = function(call.args);
        } catch (const std::exception& error) {
            return bridge::errorMessage(call.id, error.what());
        } catch (...) {
            return bridge::errorMessage(call.id, "The function \"" + call.name + "\" failed");
        }
        try {
            return bridge::returnMessage(call.id, result);
        } catch (const std::invalid_argument&) {
            return bridge::errorMessage(call.id,
                                        "The function \"" + call.name + "\" returned no JSON");
        }
    }

    PageId pageOpened(std::weak_ptr<BridgeSession> session) {
        const PageId id = nextPageId_++;
        pages_.emplace(id, std::move(session));
        allPagesClosed_ = false;
        return id;
    }

    void pageClosed(PageId id);
    void callPage(std::string_view name, std::string argsJson);

    std::uint64_t track(std::weak_ptr<Connection> connection) {
        const auto id = nextConnectionId_++;
        connections_.emplace(id, std::move(connection));
        return id;
    }

    void forget(std::uint64_t id) {
        connections_.erase(id);
    }

    /// Keeps a browser we started, to reap it once it ends.
    void keepBrowser(platform::Process process) {
        if (process.wait(std::chrono::milliseconds(0))) {
            return;
        }
        browsers_.push_back(std::move(process));
        if (!reaping_) {
            scheduleReap();
        }
    }

    /// Closes the listener and every connection and forgets the application's callbacks. A
    /// browser window that runs stays open.
    void shutdown() {
        stopped_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        std::vector<std::shared_ptr<Connection>> open;
        for (const auto& entry : connections_) {
            if (auto connection = entry.second.lock()) {
                open.push_back(std::move(connection));
            }
        }
        connections_.clear();
        for (const auto& connection : open) {
            connection->shut();
        }
        pages_.clear();
        for (const auto& timer : graceTimers_) {
            timer->cancel();
        }
        graceTimers_.clear();
        reapTimer_.cancel();
        browsers_.clear();
        functions_.clear();
        closeCallback_ = nullptr;
    }

private:
    void accept();

    void scheduleReap() {
        reaping_ = true;
        reapTimer_.expires_after(REAP_INTERVAL);
        reapTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            const auto self = weak.lock();
            if (!self || error || self->stopped_) {
                return;
            }
            std::erase_if(self->browsers_, [](platform::Process& process) {
                return process.wait(std::chrono::milliseconds(0)).has_value();
            });
            self->reaping_ = false;
            if (!self->browsers_.empty()) {
                self->scheduleReap();
            }
        });
    }

    std::vector<PageId> openPageIds() const {
        std::vector<PageId> ids;
        for (const auto& entry : pages_) {
            ids.push_back(entry.first);
        }
        return ids;
    }

    asio::io_context& io_;            ///< the main thread's loop
    tcp::acceptor acceptor_;          ///< the listener on the loopback interface
    std::string host_ = "127.0.0.1";  ///< the address listened on
    std::uint16_t port_ = 0;          ///< the port listened on (0 before listen())
    std::filesystem::path folder_;    ///< the UI folder, absolute
    std::vector<std::pair<std::string, ExposedFunction>> functions_;  ///< in registration order
    std::vector<std::string> allowedHosts_;                           ///< Host headers we answer
    std::vector<std::string> allowedOrigins_;               ///< Origin headers the bridge accepts
    std::string startUrl_;                                  ///< the window's first page
    CloseCallback closeCallback_;                           ///< told about closed pages
    std::map<PageId, std::weak_ptr<BridgeSession>> pages_;  ///< open page connections, by id
    PageId nextPageId_ = 1;                                 ///< the id of the next page to open
    bool allPagesClosed_ = false;  ///< a close left no page open (ends a blocking start)
    std::set<std::shared_ptr<asio::steady_timer>> graceTimers_;       ///< pending close reports
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;  ///< to shut on shutdown
    std::uint64_t nextConnectionId_ = 1;       ///< the id of the next connection
    std::vector<platform::Process> browsers_;  ///< browsers we started that may still run
    asio::steady_timer reapTimer_;             ///< paces the reaping of ended browsers
    bool reaping_ = false;                     ///< whether reapTimer_ is armed
    bool stopped_ = false;                     ///< set by shutdown()
};

/// One page's bridge: a WebSocket that carries calls in and results and callbacks out. One write
/// in flight at a time; the rest wait in the outbox.
class BridgeSession : public Connection, public std::enable_shared_from_this<BridgeSession> {
public:
    BridgeSession(beast::tcp_stream&& stream, std::shared_ptr<Server> server)
        : ws_(std::move(stream)), server_(std::move(server)) {}

    ~BridgeSession() override { server_->forget(connectionId_); }

    void accept(http::request<http::string_body> request) {
        connectionId_ = server_->track(weak_from_this());
        request_ = std::move(request);
        ws_.set_option(websocket::stream_base::timeout{HANDSHAKE_TIMEOUT,
                                                       websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "tarnwick");
        }));
        ws_.read_message_max(bridge::MESSAGE_MAX);
        ws_.async_accept(request_, [self = shared_from_this()](const beast::error_code& error) {
            self->onAccept(error);
        });
    }

    /// Queues `text` for the page; nothing once the connection has closed.
    void send(std::string text) {
        if (!open_) {
            return;
        }
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) {
            write();
        }
    }

    void shut() noexcept override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void onAccept(const beast::error_code& error) {
        request_ = {};
        if (error || server_->stopped()) {
            return;  // never a page
        }
        open_ = true;
        id_ = server_->pageOpened(weak_from_this());
        read();
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& error,
                                                            std::size_t) { self->onRead(error); });
    }

    void onRead(const beast::error_code& error) {
        if (error) {
            closed();  // closed, reset, too long a message: the page is gone either way
            return;
        }
        if (server_->stopped()) {
            return;
        }
        if (ws_.got_text()) {
            const std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            if (auto reply = server_->handleMessage(text)) {
                send(std::move(*reply));
            }
        } else {
            buffer_.consume(buffer_.size());  // the protocol is text only
        }
        read();
    }

    void write() {
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                            self->onWrite(error);
                        });
    }

    void onWrite(const beast::error_code& error) {
        outbox_.pop_front();
        if (error) {
            outbox_.clear();
            shut();  // the pending read ends too
            closed();
            return;
        }
        if (!outbox_.empty()) {
            write();
        }
    }

    void closed() {
        if (!open_) {
            return;
        }
        open_ = false;
        server_->pageClosed(id_);
    }

    websocket::stream<beast::tcp_stream> ws_;   ///< the page's WebSocket
    std::shared_ptr<Server> server_;            ///< the server the page belongs to
    http::request<http::string_body> request_;  ///< the upgrade request, until accepted
    beast::flat_buffer buffer_;                 ///< the message being read
    std::deque<std::string> outbox_;            ///< messages to send; the front one is in flight
    PageId id_ = 0;                             ///< the page's id, once open
    bool open_ = false;                         ///< accepted and not closed yet
    std::uint64_t connectionId_ = 0;            ///< the server's handle for shutdown
};

/// One HTTP connection: answers requests in turn, checks Host (and Origin for the bridge), serves
/// the UI folder and /bridge.js, and hands a bridge upgrade on to a BridgeSession.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, std::shared_ptr<Server> server)
        : stream_(std::move(socket)), server_(std::move(server)) {}

    ~HttpSession() override { server_->forget(connectionId_); }

    void start() {
        connectionId_ = server_->track(weak_from_this());
        read();
    }

    void shut() noexcept override {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

private:
    using Response = http::response<http::string_body>;

    void read() {
        parser_.emplace();
        parser_->header_limit(HEADER_MAX);
        parser_->body_limit(BODY_MAX);
        stream_.expires_after(REQUEST_TIMEOUT);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                             self->onRead(error);
                         });
    }

    void onRead(const beast::error_code& error) {
        if (error || server_->stopped()) {
            close();  // the client left, was too slow, or sent no HTTP
            return;
        }
        auto request = parser_->release();
        const std::string_view target = view(request.target());
        const std::string_view path = target.substr(0, target.find('?'));

        // DNS rebinding: a page of another site whose name resolves to 127.0.0.1 sends its own
        // name as Host.
        if (!server_->isAllowedHost(view(request[http::field::host]))) {
            respond(request, http::status::misdirected_request,
                    "This server answers only "
                    "requests for its own address.\n",
                    false);
            return;
        }
        if (websocket::is_upgrade(request)) {
            if (path != BRIDGE_PATH) {
                respond(request, http::status::not_found, "Not found.\n", false);
                return;
            }
            // Only our own page (or the development server's) may talk to the system.
            if (!server_->isAllowedOrigin(view(request[http::field::origin]))) {
                respond(request, http::status::forbidden, "Foreign origin.\n", false);
                return;
            }
            stream_.expires_never();
            std::make_shared<BridgeSession>(std::move(stream_), server_)
                ->accept(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            respond(request, http::status::method_not_allowed, "Only GET and HEAD.\n",
                    request.keep_alive());
            return;
        }
        if (path == BRIDGE_PATH) {
            respond(request, http::status::upgrade_required, "The bridge speaks WebSocket.\n",
                    request.keep_alive());
            return;
        }
        if (path == BRIDGE_SCRIPT_PATH) {
            respond(request, http::status::ok, std::string(bridge::bridgeScript()),
                    request.keep_alive(), "text/javascript; charset=utf-8");
            return;
        }
        const StaticPath file = resolveStaticPath(server_->folder(), target);
        if (file.outcome == StaticPath::Outcome::refused) {
            respond(request, http::status::forbidden, "Forbidden.\n", request.keep_alive());
            return;
        }
        std::optional<std::string> content;
        if (file.outcome == StaticPath::Outcome::found) {
            content = readFile(file.file);
        }
        if (!content) {
            respond(request, http::status::not_found, "Not found.\n", request.keep_alive());
            return;
        }
        respond(request, http::status::ok, std::move(*content), request.keep_alive(),
                contentTypeFor(file.file));
    }

    static std::optional<std::string> readFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::ostringstream content;
        content << in.rdbuf();
        if (in.bad()) {
            return std::nullopt;
        }
        return std::move(content).str();
    }

    void respond(const http::request<http::string_body>& request, http::status status,
                 std::string body, bool keepAlive,
                 std::string_view contentType = "text/plain; charset=utf-8") {
        response_ = std::make_shared<Response>(status, request.version());
        response_->set(http::field::server, "tarnwick");
        response_->set(http::field::content_type, contentType);
        response_->set(http::field::cache_control, "no-store");
        response_->set("X-Content-Type-Options", "nosniff");
        if (status == http::status::method_not_allowed) {
            response_->set(http::field::allow, "GET, HEAD");
        }
        response_->keep_alive(keepAlive);
        if (request.method() == http::verb::head) {
            response_->content_length(body.size());  // the length of what GET would send
        } else {
            response_->body() = std::move(body);
            response_->prepare_payload();
        }
        stream_.expires_after(REQUEST_TIMEOUT);
        http::async_write(stream_, *response_,
                          [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                              self->onWrite(error);
                          });
    }

    void onWrite(const beast::error_code& error) {
        const bool keepAlive = response_->keep_alive();
        response_.reset();
        if (error || !keepAlive || server_->stopped()) {
            close();
            return;
        }
        read();
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;        ///< the connection, with its timeouts
    std::shared_ptr<Server> server_;  ///< the server the connection belongs to
    beast::flat_buffer buffer_;       ///< bytes read and not yet parsed
    std::optional<http::request_parser<http::string_body>> parser_;  ///< the request being read
    std::shared_ptr<Response> response_;                             ///< the response being written
    std::uint64_t connectionId_ = 0;  ///< the server's handle for shutdown
};

void Server::accept() {
    acceptor_.async_accept(
        [self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || self->stopped_) {
                return;
            }
            if (error) {
                // Out of descriptors or a connection that vanished while queued: try again shortly.
                auto timer = std::make_shared<asio::steady_timer>(self->io_, ACCEPT_RETRY);
                timer->async_wait([self, timer](const boost::system::error_code&) {
                    if (!self->stopped_) {
                        self->accept();
                    }
                });
                return;
            }
            std::make_shared<HttpSession>(std::move(socket), self)->start();
            self->accept();
        });
}

void Server::pageClosed(PageId id) {
    pages_.erase(id);
    if (stopped_) {
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, CLOSE_GRACE);
    graceTimers_.insert(timer);
    timer->async_wait([weak = weak_from_this(), timer, id](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (!self || error || self->stopped_) {
            return;
        }
        self->graceTimers_.erase(timer);
        const auto stillOpen = self->openPageIds();
        if (stillOpen.empty()) {
            self->allPagesClosed_ = true;
        }
        if (self->closeCallback_) {
            self->closeCallback_(id, stillOpen);
        }
    });
}

void Server::callPage(std::string_view name, std::string argsJson) {
    const std::string message = bridge::callbackMessage(name, argsJson);
    // Copies first: sending never closes a page at once, but the map must not change under us.
    std::vector<std::shared_ptr<BridgeSession>> open;
    for (const auto& entry : pages_) {
        if (auto page = entry.second.lock()) {
            open.push_back(std::move(page));
        }
    }
    for (const auto& page : open) {
        page->send(message);
    }
}

}  // namespace

struct UiShell::Impl {
    std::shared_ptr<Server> server;  ///< shared with the sessions, which may outlive the shell
};

UiShell::UiShell(Scheduler& scheduler)
    : scheduler_(scheduler),
      impl_(std::make_unique<Impl>(Impl{std::make_shared<Server>(scheduler.context())})) {}

UiShell::~UiShell() {
    impl_->server->shutdown();
}

void UiShell::init(std::filesystem::path folder) {
    impl_->server->init(std::move(folder));
}

void UiShell::expose(std::string name, ExposedFunction fn) {
    impl_->server->expose(std::move(name), std::move(fn));
}

void UiShell::start(const StartPage& page, const StartOptions& options) {
    Server& server = *impl_->server;
    if (!server.listening()) {
        server.listen(options.host, options.port);
    }
    server.setStartPage(page);
    server.setCloseCallback(options.closeCallback);
    if (options.openWindow) {
        server.keepBrowser(openWindow(server.startUrl(), options.mode, options.size));
    }
    if (options.block) {
        server.awaitPages();
        while (!server.allPagesClosed()) {
            scheduler_.sleep(std::chrono::milliseconds(100));
        }
    }
}

void UiShell::callPage(std::string_view name, std::string argsJson) {
    impl_->server->callPage(name, std::move(argsJson));
}

std::string UiShell::startUrl() const {
    return impl_->server->startUrl();
}

std::uint16_t UiShell::port() const {
    return impl_->server->port();
}

std::vector<std::string> UiShell::exposedNames() const {
    return impl_->server->exposedNames();
}

}  // namespace tarnwick::shell
