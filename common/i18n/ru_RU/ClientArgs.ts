<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>ClientArgs</name>
    <message>
        <source>Displays help on command line options.</source>
        <translation>Отображает справку по параметрам командной строки.</translation>
    </message>
    <message>
        <source>Displays main window after start.</source>
        <translation>Отобразить главное окно после запуска.</translation>
    </message>
    <message>
        <source>Print debug log messages.</source>
        <translation>Выводить в лог сообщения отладки.</translation>
    </message>
    <message>
        <source>Displays version information.</source>
        <translation>Отображает сведения о версии.</translation>
    </message>
    <message>
        <source>Set absolute path to certificate for DeviceVPN.</source>
        <translation>Задать абсолютный путь сертификата для DeviceVPN.</translation>
    </message>
    <message>
        <source>Reset absolute path to certificate for DeviceVPN.</source>
        <translation>Сбросить абсолютный путь сертификата для DeviceVPN.</translation>
    </message>
    <message>
        <source>Set DeviceVPN enabled or not.</source>
        <translation>Задать включен или нет DeviceVPN.</translation>
    </message>
    <message>
        <source>Set host for DeviceVPN.</source>
        <translation>Задать адрес хоста для DeviceVPN.</translation>
    </message>
    <message>
        <source>Print DeviceVpn config.</source>
        <translation>Вывести конфигурацию DeviceVPN в консоль.</translation>
    </message>
    <message>
        <source>Set absolute path to JSON config.</source>
        <translation>Задать абсолютный путь до JSON конфига.</translation>
    </message>
    <message>
        <source>Reset JSON config.</source>
        <translation>Сбросить JSON конфигурацию.</translation>
    </message>
    <message>
        <source>Print JSON config.</source>
        <translation>Вывести JSON конфигурацию в консоль.</translation>
    </message>
</context>
</TS>
