<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>UTMAuthorization</name>
    <message>
        <source>Connection timed out</source>
        <translation>Время ожидания соединения истекло</translation>
    </message>
    <message>
        <source>Error parsing JSON</source>
        <translation>Не удалось разобрать JSON</translation>
    </message>
    <message>
        <source>Error sending to the socket</source>
        <translation>Ошибка отправки в сокет</translation>
    </message>
    <message>
        <source>Received JSON is not an object</source>
        <translation>Полученный JSON не является обьектом</translation>
    </message>
    <message>
        <source>SSL errors that occurred during the redirect request: %1</source>
        <translation>Произошла ошибка SSL во время запроса редиректа: %1</translation>
    </message>
    <message>
        <source>SSO authorization protocol is broken</source>
        <translation>Протокол SSO авторизации нарушен</translation>
    </message>
    <message>
        <source>Socket SSL errors: %1</source>
        <translation>Ошибка SSL сокета %1</translation>
    </message>
    <message>
        <source>Socket error: %1</source>
        <translation>Ошибка сокета: %1</translation>
    </message>
    <message>
        <source>TLS connection is closed</source>
        <translation>TLS соединение закрыто</translation>
    </message>
    <message>
        <source>The UTM asked for a Kerberos ticket for another service (&quot;%1&quot;); single sign-on refused</source>
        <translation>UTM запросил билет Kerberos для другого сервиса (&quot;%1&quot;); единый вход отклонён</translation>
    </message>
    <message>
        <source>UTM pong response timeout has expired</source>
        <translation>Время ожидания pong ответа UTM истекло</translation>
    </message>
    <message>
        <source>UTM response timeout has expired</source>
        <translation>Время ожидания ответа от UTM истекло</translation>
    </message>
    <message>
        <source>Unauthorized successfully: %1</source>
        <translation>Разавторизация прошла успешно: %1</translation>
    </message>
    <message>
        <source>Unsanctioned disconnect</source>
        <translation>Несанкционированное отключение</translation>
    </message>
    <message>
        <source>Wireguard VPN-tunnel is closed</source>
        <translation>VPN-туннель Wireguard закрыт</translation>
    </message>
</context>
</TS>
