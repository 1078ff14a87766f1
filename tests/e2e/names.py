"""Real names by the code pages of the Windows they are typed on: each row a
locale, its ANSI and OEM code pages, and names written in both; and the
bytes a Windows tool writes for a name in a code page."""

import typing
import unicodedata


class Locale(typing.NamedTuple):
    locale: str
    ansi: str
    oem: str
    names: tuple


LOCALES = [
    Locale("cs_CZ.UTF-8", "cp1250", "cp852", (
        "Jiří", "Věra", "Růžena", "Přemysl", "Tomáš", "Lukáš", "Zdeněk", "Kateřina", "Šárka",
        "Dvořák", "Čapek", "Ondřej", "Łukasz", "Małgorzata", "Paweł", "Żaneta",
        "Józef", "Bożena", "Zoltán", "Gergő", "Ödön", "Ágnes", "Erzsébet", "Ľubica", "Štefan",
        "Ďurica", "Kovačić", "Miloš",
        "Václav", "Květoslava", "Čeněk", "Blažena", "Dušan", "Řehoř", "Hájek", "Procházka",
        "Kučera", "Veselý", "Němec", "Pokorný", "Černý", "Michał", "Jędrzej", "Świętosław",
        "Lőrinc", "Győző", "Kálmán", "Béla", "Éva", "Ľudovít", "Ďuriš")),
    Locale("ru_RU.UTF-8", "cp1251", "cp866", (
        "Иван", "Пётр", "Фёдор", "Алексей", "Наталья", "Ольга", "Дмитрий", "Сергей", "Юрий",
        "Екатерина", "Михаил", "Татьяна", "Владимир", "Елена", "Анна", "Борис", "Галина",
        "Ярослав", "Людмила", "Григорий", "Эдуард", "Жанна", "Щукин", "Аксёнов", "Ўладзімір",
        "Анастасия", "Николай", "Андрей", "Ксения", "Вячеслав", "Евгений", "Илья", "Зоя",
        "Степан", "Смирнов", "Кузнецов", "Соколов", "Лебедев", "Фёдоров", "Шевченко", "Чайковский")),
    Locale("en_US.UTF-8", "cp1252", "cp437", (
        "Zoë", "Renée", "Chloé", "José", "Ramón", "Noël", "Brontë", "Beyoncé", "Jürgen", "Åsa",
        "Françoise", "André", "Désirée", "Zoé", "Niño", "Émile", "Cléa", "Raúl", "Joël",
        "Añez", "Björk", "Mäkelä", "Ångström",
        "Inés", "Mónica", "Héctor", "Sofía", "Lucía", "Martínez", "Pérez", "Gómez", "Muñoz",
        "García", "Hernández", "Jérôme", "Cécile", "Noémie", "Anaïs", "Loïc", "Hélène", "Strauß")),
    Locale("de_DE.UTF-8", "cp1252", "cp850", (
        "Agnès", "José", "André", "François", "Jörg", "Zoë", "Noël", "Håkon", "Søren", "Björn",
        "Müller", "Núñez", "Begoña", "Inês", "João", "Conceição", "Hélène", "Gaëlle", "Jürgen",
        "Þórður", "Çelik", "Renée", "Maëlle", "Ægir", "Øystein", "Ðorđe", "Günther", "Straße",
        "Schröder", "Weiß", "Groß", "Köhler", "Schäfer", "Krüger", "Jäger", "Käthe", "Sören",
        "Meißner", "Strauß", "Émilie", "Ólafur", "Sigurðsson", "Þóra", "Jönsson", "Fañch")),
    Locale("el_GR.UTF-8", "cp1253", "cp737", (
        "Γιώργος", "Νίκος", "Μαρία", "Ελένη", "Δημήτρης", "Κώστας", "Αθηνά", "Σοφία",
        "Παναγιώτης", "Ευάγγελος", "Χρήστος", "Ιωάννης", "Αλέξανδρος", "Φωτεινή", "Θεόδωρος",
        "Βασίλης", "Ξανθή", "Ψαράς", "Ζωή", "Ηλίας", "Ουρανία", "Όλγα", "Άννα",
        "Σταύρος", "Κωνσταντίνος", "Αγγελική", "Δέσποινα", "Ευτυχία", "Νικόλαος", "Παπαδόπουλος",
        "Γεωργίου", "Οικονόμου", "Πέτρος", "Σπύρος", "Ειρήνη", "Αικατερίνη", "Χαράλαμπος")),
    Locale("tr_TR.UTF-8", "cp1254", "cp857", (
        "İsmail", "Ayşe", "Gülşen", "Çağrı", "Şule", "Ömer", "Özlem", "Büşra", "Doğan", "Ilgın",
        "Hüseyin", "Ertuğrul", "Yiğit", "Ağaoğlu", "Kılıç", "Tuğba", "Şükrü", "Gökhan",
        "Çiğdem", "Ümit", "Fatoş", "Işık", "İlkay",
        "Gülay", "Ergün", "Öztürk", "Yılmaz", "Şahin", "Aydın", "Doğru", "Güneş", "Koç",
        "Erdoğan", "Sevgül", "Tülin", "İbrahim", "Ünal", "Gündoğdu", "Çakır")),
    Locale("he_IL.UTF-8", "cp1255", "cp862", (
        "דוד", "שרה", "משה", "רחל", "יוסף", "לאה", "אברהם", "מרים", "יעקב", "חנה", "אליהו",
        "שמואל", "דבורה", "נעמי", "יהודה", "רבקה", "אסתר", "בנימין", "צבי", "עזרא",
        "אבי", "יצחק", "שלום", "נועה", "תמר", "מיכל", "אורי", "גלעד", "כהן", "לוי", "מזרחי",
        "פרץ", "ביטון", "אהרון", "זאב", "רותם", "עידן", "ציפורה", "ישראל")),
    Locale("ar_SA.UTF-8", "cp1256", "cp720", (
        "محمد", "أحمد", "فاطمة", "علي", "حسن", "خالد", "عائشة", "يوسف", "مريم", "عمر", "زينب",
        "إبراهيم", "سارة", "ليلى", "طارق", "نور", "هدى", "كريم", "رشيد", "سلمى",
        "عبدالله", "عبدالرحمن", "سعيد", "منى", "نادية", "جمال", "حسين", "ياسمين", "وليد", "غادة",
        "صالح", "ضياء", "ظافر", "ثامر", "شريف", "قاسم", "بشير")),
    Locale("lt_LT.UTF-8", "cp1257", "cp775", (
        "Jānis", "Līga", "Kārlis", "Ēriks", "Māra", "Ģirts", "Ķēniņš", "Šķēle",
        "Žanis", "Jūratė", "Gintarė", "Žygimantas", "Šarūnas", "Aušra", "Rūta",
        "Pēteris", "Zaļkalns", "Česlovas", "Ąžuolas",
        "Kęstutis", "Birutė", "Gražina", "Žilvinas", "Mažvydas", "Jankauskienė", "Vaitkutė",
        "Šimkus", "Čiurlionis", "Krišjānis", "Kalniņš", "Bērziņš", "Ozoliņa", "Gunārs",
        "Valdemārs", "Ināra", "Ēvalds", "Ļuba", "Ģederts", "Jüri", "Tõnu", "Põder")),
    Locale("vi_VN.UTF-8", "cp1258", "cp1258", (
        "Nguyễn", "Trần", "Lê", "Phạm", "Hoàng", "Huỳnh", "Võ", "Đặng", "Bùi", "Đỗ", "Hồ",
        "Ngô", "Dương", "Lý", "Thảo", "Hương", "Phương", "Quốc", "Tuấn", "Mỹ",
        "Nguyệt", "Thủy", "Hạnh", "Quỳnh", "Đức", "Thắng", "Trương", "Vũ", "Đoàn", "Lưu",
        "Hiếu", "Tâm", "Khánh", "Trọng")),
]

# Names with the signs people put in them, in every ANSI code page: each of
# these is in all of them, at the same place.
SYMBOL_NAMES = ("Clan™Bob", "€uro", "Jean–Luc", "“Doc”", "Tom…", "O’Brien", "Bob—X",
                "Max™", "„Ace“", "Ace•", "Ann…Lee", "Bob®", "€€Bob")
# Names typed in small letters alone, where the page has their letters.
SMALL_LETTER_NAMES = ("élodie", "ödön", "ÿves", "łukasz", "şule", "ёжик", "ēriks")
# Names of one locale's letters and signs together.
MIXED_SYMBOL_NAMES = {"cp1252": ("Andrés€", "Zoë™", "Noël–Ann", "“Zoë”", "José…")}


# Tone marks that Windows' 1258 keeps apart from their letter: grave, acute,
# tilde, hook above, dot below.
TONE_MARKS = "\u0300\u0301\u0303\u0309\u0323"


def windows_bytes(name, code_page):
    """name as Windows writes it in code_page: in 1258 a letter the page has
    no single byte for is its base letter and a tone mark."""
    if code_page != "cp1258":
        return name.encode(code_page)
    out = b""
    for character in name:
        try:
            out += character.encode(code_page)
            continue
        except UnicodeEncodeError:
            pass
        parts = unicodedata.normalize("NFD", character)
        base = "".join(c for c in parts if c not in TONE_MARKS)
        marks = "".join(c for c in parts if c in TONE_MARKS)
        out += unicodedata.normalize("NFC", base).encode(code_page) + marks.encode(code_page)
    return out


def ansi_names(locale):
    """The names of locale's table in its ANSI page, and the names with signs
    or in small letters that it can write."""
    names = list(locale.names) + list(SYMBOL_NAMES) + list(MIXED_SYMBOL_NAMES.get(locale.ansi, ()))
    names += SMALL_LETTER_NAMES
    return [name for name in names if writable(name, locale.ansi)]


def writable(name, code_page):
    try:
        windows_bytes(name, code_page)
        return True
    except UnicodeEncodeError:
        return False
