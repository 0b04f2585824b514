<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>ServiceArgs</name>
    <message>
        <source>Displays help on command line options.</source>
        <translation>Отображает справку по параметрам командной строки.</translation>
    </message>
    <message>
        <source>Print debug log messages.</source>
        <translation>Выводить в лог сообщения отладки.</translation>
    </message>
    <message>
        <source>Ignore SSL certificate errors.</source>
        <translation>Игнорировать ошибки SSL сертификата.</translation>
    </message>
</context>
</TS>
