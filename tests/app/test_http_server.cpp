/*
 * Takes each connection on a loopback port, gathers its bytes until the header block and the
 * announced body are complete, then records the request and answers or aborts. A plain connection
 * skips that parsing and is answered on its first bytes. Either way one connection gets at most
 * one answer, and the socket deletes itself once disconnected.
 */
#include "test_http_server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

TestHttpServer::TestHttpServer(const QString& certPath, const QString& keyPath)
    : certPath_(certPath), keyPath_(keyPath)
{
    // Port 0 lets the system choose a free port, so a caller has to ask serverPort() for it.
    listen(QHostAddress::LocalHost, 0);
}

QByteArray TestHttpServer::response(int status, const QByteArray& body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: text/plain\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void TestHttpServer::incomingConnection(qintptr fd)
{
    QTcpSocket* socket;
    if (certPath_.isEmpty()) {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(fd);
    } else {
        auto* ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(fd);
        QFile cert(certPath_), key(keyPath_);
        cert.open(QIODevice::ReadOnly);
        key.open(QIODevice::ReadOnly);
        ssl->setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
        ssl->setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
        ssl->startServerEncryption();
        socket = ssl;
    }
    // One buffer per connection, kept alive by the lambda, since a request may arrive in several
    // pieces.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        QByteArray bytes = socket->readAll();
        received += bytes;
        *buffer += bytes;
        if (certPath_.isEmpty()) {
            // A plain server answers whatever arrives (a TLS hello, here)
            // in plain HTTP, as a misconfigured service would.
            socket->write(reply);
            socket->disconnectFromHost();
            return;
        }
        int headEnd = buffer->indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Request request;
        request.head = buffer->left(headEnd);
        int length = 0;
        // Without this header the length stays 0 and the request is complete at the blank line.
        for (const QByteArray& line : request.head.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        if (buffer->size() < headEnd + 4 + length)
            return;
        request.body = buffer->mid(headEnd + 4, length);
        buffer->clear();
        requests.append(request);
        // The callback runs before drop and reply are read, so it can still change the answer to
        // this very request.
        if (onRequest)
            onRequest();
        if (drop) {
            socket->abort();
            return;
        }
        socket->write(reply);
        socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}
