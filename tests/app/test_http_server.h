#pragma once
// A small HTTP server for the upload tests, on 127.0.0.1 only: over TLS with
// a given key and certificate, or plain. It records each request whole and
// answers with a canned response, or drops the connection.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <functional>

class TestHttpServer : public QTcpServer {
    Q_OBJECT

public:
    struct Request {
        QByteArray head;  // request line and headers
        QByteArray body;
    };

    // Empty certificate and key paths make a plain HTTP server, which answers
    // the first bytes of a connection at once.
    TestHttpServer(const QString& certPath, const QString& keyPath);

    static QByteArray response(int status, const QByteArray& body);

    QByteArray reply = response(200, "true");
    bool drop = false;                // close without answering
    std::function<void()> onRequest;  // runs when a request is complete
    QList<Request> requests;
    QByteArray received;              // every byte received, on any connection

protected:
    void incomingConnection(qintptr fd) override;

private:
    void readFrom(QTcpSocket* socket);

    QString certPath_, keyPath_;
};
